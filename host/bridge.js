// The page side of the launcher's bridge: window.vantorel.api.
//
// Injected at document start into the top frame only, before any page script.
// Each call posts one envelope {secret, id, op, token, args} to the launcher,
// args being the JSON text of the argument list and token a random name of
// this page load. The launcher answers through
// window.__vtl_reply(token, id, ok, text): the result's JSON text, or an error
// message. An answer with another page's token is not for this page (ids
// start at 1 on every page) and is dropped.
(function () {
  'use strict';
  if (window.top !== window) return;

  var secret = "@VTL_SECRET@";
  var post = @VTL_POST@;
  var stringify = JSON.stringify;
  var parseJson = JSON.parse;
  var pending = new Map();
  var nextId = 1;

  var tokenBits = new Uint32Array(3);
  crypto.getRandomValues(tokenBits);
  var token = tokenBits[0].toString(36) + tokenBits[1].toString(36) + tokenBits[2].toString(36);

  // JSON.stringify turns NaN and the infinities into null; they travel as the
  // bare words NaN, Infinity and -Infinity instead, which the launcher reads.
  // A random mark stands in for them until the text is complete.
  var random = new Uint32Array(2);
  crypto.getRandomValues(random);
  var mark = 'vtl-nonfinite-' + random[0].toString(36) + random[1].toString(36) + '-';
  var markPattern = new RegExp('"' + mark + '(NaN|Infinity|-Infinity)"', 'g');

  // Every non-finite number comes out of the plain JSON.stringify as null: a
  // text without null anywhere had none, and is the text, at the engine's
  // own speed. Only a text with a null in it goes through the replacer, which
  // calls back for every value and takes three times as long.
  function encode(value) {
    var text = stringify(value);
    if (typeof text !== 'string' || text.indexOf('null') < 0) return text;
    text = stringify(value, function (key, v) {
      if (typeof v === 'number' && !isFinite(v)) return mark + (v !== v ? 'NaN' : v > 0 ? 'Infinity' : '-Infinity');
      return v;
    });
    return text.replace(markPattern, '$1');
  }

  // Reads the launcher's JSON text: JSON plus NaN, Infinity and -Infinity.
  // Like JSON.parse, every key (__proto__ included) becomes an own property.
  // Text that JSON.parse reads holds none of the three words, and then gives
  // the same value, at the engine's own speed; only the rest goes through the
  // reader here.
  function decode(text) {
    try {
      return parseJson(text);
    } catch (e) {
      return decodeNonFinite(text);
    }
  }

  function decodeNonFinite(text) {
    var at = 0;
    var numberPattern = /-?(?:0|[1-9][0-9]*)(?:\.[0-9]+)?(?:[eE][+-]?[0-9]+)?/y;

    function fail() {
      throw new SyntaxError('unreadable answer from the launcher');
    }
    function space() {
      while (at < text.length) {
        var c = text.charCodeAt(at);
        if (c !== 32 && c !== 9 && c !== 10 && c !== 13) return;
        at++;
      }
    }
    function word(w, v) {
      if (!text.startsWith(w, at)) fail();
      at += w.length;
      return v;
    }
    function string() {
      var start = at++;
      for (;;) {
        if (at >= text.length) fail();
        var c = text.charCodeAt(at);
        if (c === 92) {
          at += 2;
        } else {
          at++;
          if (c === 34) break;
        }
      }
      return parseJson(text.slice(start, at));
    }
    function expect(c) {
      space();
      if (text[at] !== c) fail();
      at++;
    }
    function parseValue() {
      space();
      var c = text[at];
      if (c === '{') {
        at++;
        var object = {};
        space();
        if (text[at] === '}') {
          at++;
          return object;
        }
        for (;;) {
          space();
          if (text[at] !== '"') fail();
          var key = string();
          expect(':');
          Object.defineProperty(object, key, {
            value: parseValue(), writable: true, enumerable: true, configurable: true
          });
          space();
          if (text[at] === '}') {
            at++;
            return object;
          }
          expect(',');
        }
      }
      if (c === '[') {
        at++;
        var array = [];
        space();
        if (text[at] === ']') {
          at++;
          return array;
        }
        for (;;) {
          array.push(parseValue());
          space();
          if (text[at] === ']') {
            at++;
            return array;
          }
          expect(',');
        }
      }
      if (c === '"') return string();
      if (c === 't') return word('true', true);
      if (c === 'f') return word('false', false);
      if (c === 'n') return word('null', null);
      if (c === 'N') return word('NaN', NaN);
      if (c === 'I') return word('Infinity', Infinity);
      if (c === '-' && text[at + 1] === 'I') {
        at++;
        return word('Infinity', -Infinity);
      }
      numberPattern.lastIndex = at;
      var number = numberPattern.exec(text);
      if (!number) fail();
      at += number[0].length;
      return Number(number[0]);
    }

    var result = parseValue();
    space();
    if (at !== text.length) fail();
    return result;
  }

  // A long answer comes in parts, the last of them through reply.
  function replyPart(from, id, text) {
    if (from !== token) return;
    var call = pending.get(id);
    if (call) (call.answer || (call.answer = [])).push(text);
  }

  function reply(from, id, ok, text) {
    if (from !== token) return;
    var call = pending.get(id);
    if (!call) return;
    pending.delete(id);
    if (call.answer) {
      call.answer.push(text);
      text = call.answer.join('');
    }
    if (!ok) {
      call.reject(new Error(text));
      return;
    }
    var result;
    try {
      result = decode(text);
    } catch (e) {
      call.reject(e);
      return;
    }
    call.resolve(result);
  }

  // An argument text longer than INLINE goes out raw, in parts of at most PART
  // characters, before its call's envelope, which then names how many there
  // were; up to WINDOW of them are on their way at once, the next one
  // going out as the launcher says that it has taken one in
  // (window.__vtl_part), so that the engine never holds more than those few
  // copies and the channel never stands idle. set_small goes out at once,
  // between the parts if need be; every other call waits until the parts of
  // the one before it have gone out, so the launcher gets them in order, and
  // an exit never closes the window on a save whose text has not all arrived.
  // Window control (set_small, exit) always goes out whole, in one message,
  // and a shorter text inside the envelope, as a string: raw in a part, a
  // longer one is neither escaped here nor read twice by the launcher, which
  // reads it as it comes. Parts of half a million characters: the engine
  // keeps each message's copies a while after it is taken in, so larger ones
  // cost memory, and smaller ones time.
  //
  // Once the window closes (flush below), nothing waits for the launcher any
  // more: every part and call goes out at once, in order, so that a save
  // started before the close and the flush's own save are both on their way
  // before the page is gone, the later one last.
  var INLINE = 1 << 14;
  var PART = 1 << 19;
  var WINDOW = 4;
  var sending = null;  // the call whose parts are going out
  var waiting = [];    // the calls behind it
  var inFlight = 0;    // parts posted that the launcher has not said it took in
  var flushing = false;

  // The secret always leads: a sender in a world of its own (bridge_sender.js)
  // puts it there when this page's copy has none.
  function envelope(c, args) {
    return '{"secret":"' + secret + '","id":' + c.id + ',"op":' + stringify(c.op) + ',"token":"' + token +
        '",' + args + '}';
  }

  function fail(c, e) {
    pending.delete(c.id);
    c.reject(e);
  }

  function isControl(op) {
    return op === 'set_small' || op === 'exit';
  }

  function send(c) {
    if (c.text.length <= INLINE || isControl(c.op)) {
      try {
        post(envelope(c, '"args":' + stringify(c.text)));
      } catch (e) {
        fail(c, e);
      }
      return;
    }
    c.at = 0;
    c.parts = 0;
    sending = c;
    nextPart();
  }

  function nextPart() {
    var c = sending;
    try {
      while (c.at < c.text.length) {
        if (!flushing && inFlight >= WINDOW) return;
        var end = Math.min(c.at + PART, c.text.length);
        var last = c.text.charCodeAt(end - 1);
        if (end < c.text.length && last >= 0xD800 && last <= 0xDBFF) end--;  // a pair stays whole
        post('\u0001' + secret + ' ' + token + ' ' + c.id + ' ' + c.parts + ' ' + c.text.length + ' ' +
             c.text.slice(c.at, end));
        c.at = end;
        c.parts++;
        inFlight++;
      }
      post(envelope(c, '"parts":' + c.parts));
    } catch (e) {
      fail(c, e);
    }
    sending = null;
    while (!sending && waiting.length) send(waiting.shift());
  }

  function partTaken(from, id) {
    if (from !== token) return;
    if (inFlight > 0) inFlight--;
    if (sending && !flushing) nextPart();
  }

  // The launcher's flush, when the window closes: the page's own hook
  // __flushNow runs (a promise that it returns is waited for, and the
  // launcher told so), everything
  // the page has handed over goes out, and then a message that says so, so
  // that the launcher knows that nothing more is on its way.
  function flush() {
    flushing = true;
    var said = false;
    function flushed() {
      if (said) return;
      said = true;
      if (sending) nextPart();
      try {
        post('{"secret":"' + secret + '","token":"' + token + '","flushed":true}');
      } catch (e) {
      }
    }
    var result;
    try {
      if (window.__flushNow) result = window.__flushNow();
    } catch (e) {
      result = null;
    }
    if (sending) nextPart();
    if (result && typeof result.then === 'function') {
      try {
        result.then(flushed, flushed);
        // Still at work, though it may send nothing for a while: the launcher
        // waits for the Promise (up to the close's bound) instead of giving a
        // quiet page its second.
        if (!said) post('{"secret":"' + secret + '","token":"' + token + '","pending":true}');
        return;
      } catch (e) {
      }
    }
    flushed();
  }

  function call(op, args) {
    return new Promise(function (resolve, reject) {
      var c = {id: nextId++, op: op, text: '', resolve: resolve, reject: reject};
      try {
        c.text = encode(args);
      } catch (e) {
        reject(e);
        return;
      }
      pending.set(c.id, c);
      if (sending && op !== 'set_small') {
        waiting.push(c);
      } else {
        send(c);
      }
    });
  }

  // A missing argument travels as null; extra arguments are ignored.
  var api = Object.freeze({
    load: function () { return call('load', []); },
    save: function (data) { return call('save', [data]); },
    save_game_data: function (data) { return call('save_game_data', [data]); },
    set_small: function (small) { return call('set_small', [small]); },
    exit: function () { return call('exit', []); }
  });

  Object.defineProperty(window, '__vtl_reply', {value: reply});
  Object.defineProperty(window, '__vtl_part', {value: partTaken});
  Object.defineProperty(window, '__vtl_flush', {value: flush});
  Object.defineProperty(window, '__vtl_reply_part', {value: replyPart});
  Object.defineProperty(window, 'vantorel', {value: Object.freeze({api: api}), enumerable: true});
})();
