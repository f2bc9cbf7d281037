// The scenes' side of the corpus test: what the engine heard of the keyboard
// and the mouse, the state of the audio contexts it made, the count of
// starts the scene keeps in its storage, and the page's flush, as the test
// reads them through the page driver (whose report() this page has).
"use strict";
(function () {
  // Every audio context the engine makes, whichever way it makes it.
  const contexts = [];
  const Native = window.AudioContext || window.webkitAudioContext;
  if (Native) {
    class Watched extends Native {
      constructor(...args) {
        super(...args);
        contexts.push(this);
      }
    }
    window.AudioContext = Watched;
    window.webkitAudioContext = Watched;
  }

  window.corpus = {
    name: "",
    keys: [],
    clicks: [],
    count: null,
    drawn_once: false,
    // A key or a click, as the engine reports it.
    key(name) {
      if (!this.keys.includes(name)) this.keys.push(name);
    },
    click(x, y) {
      this.clicks.push(Math.round(x) + "," + Math.round(y));
    },
    audio() {
      return contexts.length ? contexts.map((c) => c.state).join(",") : "none";
    },
    // This start's number, kept by the scene in its storage.
    started(count) {
      this.count = count;
    },
    // The scene's count in localStorage, for an engine that keeps none of its own.
    count_in_local_storage() {
      const count = Number(localStorage.getItem("corpus-count") || 0) + 1;
      localStorage.setItem("corpus-count", String(count));
      this.started(count);
    },
    // The same in IndexedDB.
    count_in_indexeddb() {
      return new Promise((resolve, reject) => {
        const open = indexedDB.open("corpus", 1);
        open.onupgradeneeded = () => open.result.createObjectStore("starts");
        open.onerror = () => reject(open.error);
        open.onsuccess = () => {
          const store = open.result.transaction("starts", "readwrite").objectStore("starts");
          const get = store.get("count");
          get.onsuccess = () => {
            const count = (get.result || 0) + 1;
            store.put(count, "count").onsuccess = () => {
              this.started(count);
              resolve(count);
            };
          };
        };
      });
    },
    // The engine has drawn its scene: once, with the start's count.
    drawn() {
      if (this.drawn_once) return;
      this.drawn_once = true;
      report("drawn", String(this.count));
    },
  };

  // The game's last save as its window closes.
  window.__flushNow = () =>
    window.vantorel.api.save_game_data({
      max: 1,
      vesk: 0,
      gameData: {engine: corpus.name, starts: String(corpus.count)},
    });
})();
