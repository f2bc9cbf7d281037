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

  // Loads that no element's error event names: a fetch or XHR that got no
  // answer at all, a media source of an element outside the document, a
  // worker's script. (Answers of 400 and above, and style sheets' url(),
  // are named by the host where the engine tells it.)
  const address = (url) => { try { return new URL(String(url), document.baseURI).href; } catch (e) { return String(url); } };
  const originalFetch = window.fetch;
  if (originalFetch) {
    window.fetch = function (input, init) {
      const url = address(input && input.url !== undefined ? input.url : input);
      return originalFetch.apply(this, arguments).catch((error) => {
        if (!(error && error.name === "AbortError")) post("failed to load: " + url + " (" + text(error) + ")");
        throw error;
      });
    };
  }
  const originalOpen = XMLHttpRequest.prototype.open;
  XMLHttpRequest.prototype.open = function (method, url) {
    const where = address(url);
    this.addEventListener("error", () => post("failed to load: " + where + " (network error)"));
    return originalOpen.apply(this, arguments);
  };
  const watchMedia = (element) => {
    element.addEventListener("error", () => {
      if (!element.isConnected) post("failed to load: " + (element.currentSrc || element.src) + " (media)");
    });
    return element;
  };
  if (window.Audio) {
    const OriginalAudio = window.Audio;
    window.Audio = function Audio(src) { return watchMedia(src === undefined ? new OriginalAudio() : new OriginalAudio(src)); };
    window.Audio.prototype = OriginalAudio.prototype;
  }
  const originalCreate = Document.prototype.createElement;
  Document.prototype.createElement = function (name) {
    const element = originalCreate.apply(this, arguments);
    return element instanceof HTMLMediaElement ? watchMedia(element) : element;
  };
  if (window.Worker) {
    const OriginalWorker = window.Worker;
    window.Worker = function Worker(url, options) {
      const worker = new OriginalWorker(url, options);
      const where = address(url);
      worker.addEventListener("error", (event) => {
        if (!event.filename) post("failed to load: " + where + " (worker)");
      });
      return worker;
    };
    window.Worker.prototype = OriginalWorker.prototype;
  }
})();
