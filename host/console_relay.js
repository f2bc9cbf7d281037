// Developer mode's console relay: added by the host at document start, before
// any page script, when VTL_DEVTOOLS=1. It copies each of the page's console
// messages, its uncaught errors and unhandled rejections, and each file it
// failed to load, as one line of text to the host, which writes it to the
// launcher's standard error; what the page's own console shows is unchanged.
// The host fills in its own function that sends one line (console_relay.h).
(function () {
  const send = @VTL_POST@;
  const post = (line) => { try { send(String(line)); } catch (e) {} };
  const text = (value) => {
    if (typeof value === "string") return value;
    if (value instanceof Error) return value.stack ? value + "\n" + value.stack : String(value);
    try {
      const json = JSON.stringify(value);
      return json === undefined ? String(value) : json;
    } catch (e) {
      return String(value);
    }
  };
  for (const level of ["log", "info", "warn", "error", "debug"]) {
    const original = console[level];
    console[level] = function (...values) {
      post("console." + level + ": " + values.map(text).join(" "));
      return original.apply(this, values);
    };
  }
  window.addEventListener("error", (event) => {
    if (event.target !== window && event.target && (event.target.src || event.target.href)) {
      post("failed to load: " + (event.target.src || event.target.href));
      return;
    }
    const where = event.filename ? " (" + event.filename + ":" + event.lineno + ":" + event.colno + ")" : "";
    post("uncaught error: " + (event.error !== undefined ? text(event.error) : event.message) + where);
  }, true);
  window.addEventListener("unhandledrejection", (event) => post("unhandled rejection: " + text(event.reason)));
})();
