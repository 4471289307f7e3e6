// Turning the firmware's values into words for people.

const SPEEDS = {
  speed10G: "10 Gbit/s",
  speed5G: "5 Gbit/s",
  speed2G5: "2.5 Gbit/s",
  speed1G: "1 Gbit/s",
  speed100M: "100 Mbit/s",
  speed10M: "10 Mbit/s",
};

const POE_STATES = {
  pdOn: "Powering",
  noPdDetected: "No device",
  disabled: "Off",
  pdOverloaded: "Overload",
  pdFaulty: "Fault",
  searching: "Searching",
};

/** "speed2G5" -> "2.5 Gbit/s"; anything unknown or undefined -> "". */
export function speedText(speed) {
  return SPEEDS[speed] || "";
}

/** A firmware state word in plain text: "noPdDetected" -> "No device". */
export function poeStateText(state) {
  if (!state) return "";
  return POE_STATES[state] || humanize(state);
}

/** "someCamelCase" -> "Some camel case". */
export function humanize(word) {
  const spaced = String(word).replace(/([a-z0-9])([A-Z])/g, "$1 $2").toLowerCase();
  return spaced.charAt(0).toUpperCase() + spaced.slice(1);
}

/** Milliwatts as watts with one decimal: 6200 -> "6.2 W". */
export function wattsText(milliwatts) {
  if (typeof milliwatts !== "number" || !Number.isFinite(milliwatts)) return "";
  return `${(milliwatts / 1000).toFixed(1)} W`;
}

/** The wall-clock time of a Date, as the browser's locale writes it. */
export function clockText(date) {
  return date.toLocaleTimeString([], { hour: "2-digit", minute: "2-digit", second: "2-digit" });
}

/** A keyed firmware table [{key, val}] as a Map; anything else as an empty Map. */
export function keyedMap(table) {
  const map = new Map();
  if (Array.isArray(table)) {
    for (const row of table) {
      if (row && typeof row === "object" && "key" in row) map.set(String(row.key), row.val);
    }
  }
  return map;
}
