// What the rest of the program uses of the extension module framework.
#pragma once

#include "efmods/efconfig.hpp"
#include "efmods/efmain.hpp"
#include "efmods/efopts.hpp"
