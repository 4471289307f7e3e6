// Picks the guide's language from the browser's: Traditional Chinese
// (zh-TW, zh-HK, zh-MO, zh-Hant...) gets TCH, every other language ENG.
// "?lang=ENG" or "?lang=TCH" chooses explicitly.
(function () {
  "use strict";

  function isTraditionalChinese(tag) {
    var t = String(tag || "").toLowerCase().replace(/_/g, "-");
    if (!/^zh(-|$)/.test(t)) return false;
    if (/(^|-)hant(-|$)/.test(t)) return true;
    if (/(^|-)hans(-|$)/.test(t)) return false;
    return /(^|-)(tw|hk|mo)(-|$)/.test(t);
  }

  function chosenFolder() {
    var asked = new URLSearchParams(window.location.search).get("lang");
    if (asked === "ENG" || asked === "TCH") return asked;
    var first = (navigator.languages && navigator.languages[0]) || navigator.language;
    return isTraditionalChinese(first) ? "TCH" : "ENG";
  }

  var folder = chosenFolder();
  document.documentElement.lang = folder === "TCH" ? "zh-Hant" : "en";
  var frame = document.getElementById("guide");
  frame.title = folder === "TCH" ? "使用手冊" : "User guide";
  frame.src = folder + "/index.html" + window.location.hash;
})();
