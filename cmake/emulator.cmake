# Running the programs of a cross build on this machine. binfmt is not
# registered for the target, so the kernel refuses to exec a target program
# directly: CTest prefixes each test with CMAKE_CROSSCOMPILING_EMULATOR, and
# a test that starts another target program must go through the emulator too.
#
# MIVRA_TEST_EMULATION_ENV: entries for a test's ENVIRONMENT. On a cross build
# MIVRA_EMULATOR holds the emulator command line (words separated by spaces);
# a test that spawns a target program puts those words before it, and a test
# that cannot run emulated skips when it is set. Natively it is unset.
#
# mivra_runnable(<out-var> <program path>): a path that can be exec'd from a
# test: the program itself natively, a small script that starts it under the
# emulator on a cross build.

set(MIVRA_TEST_EMULATION_ENV "")
if(CMAKE_CROSSCOMPILING_EMULATOR)
    list(JOIN CMAKE_CROSSCOMPILING_EMULATOR " " mivra_emulator_words)
    # Death tests fork without exec'ing the test binary again.
    set(MIVRA_TEST_EMULATION_ENV "MIVRA_EMULATOR=${mivra_emulator_words}"
                                 "GTEST_DEATH_TEST_STYLE=fast")
endif()

function(mivra_runnable out program)
    if(NOT CMAKE_CROSSCOMPILING_EMULATOR)
        set(${out} "${program}" PARENT_SCOPE)
        return()
    endif()
    set(words "")
    foreach(word IN LISTS CMAKE_CROSSCOMPILING_EMULATOR ITEMS "${program}")
        string(REPLACE "'" "'\\''" word "${word}")
        string(APPEND words "'${word}' ")
    endforeach()
    get_filename_component(name "${program}" NAME)
    set(script "${CMAKE_BINARY_DIR}/emulated/${name}")
    file(WRITE "${script}.in" "#!/bin/sh\nexec ${words}\"$@\"\n")
    file(COPY_FILE "${script}.in" "${script}" ONLY_IF_DIFFERENT)
    file(CHMOD "${script}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ
         GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
    set(${out} "${script}" PARENT_SCOPE)
endfunction()
