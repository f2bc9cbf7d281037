// The page side of the launcher's bridge: window.vantorel.api.
//
// Injected at document start into the top frame only, before any page script.
// Each call posts one envelope {id, op, secret, args} to the launcher, args
// being the JSON text of the argument list. The launcher answers through
// window.__vtl_reply(id, ok, text): the result's JSON text, or an error message.
(function () {
  'use strict';
  if (window.top !== window) return;

  var secret = "@VTL_SECRET@";
  var post = @VTL_POST@;
  var stringify = JSON.stringify;
  var parseJson = JSON.parse;
  var pending = new Map();
  var nextId = 1;

  // JSON.stringify turns NaN and the infinities into null; they travel as the
  // bare words NaN, Infinity and -Infinity instead, which the launcher reads.
  // A random mark stands in for them until the text is complete.
  var random = new Uint32Array(2);
  crypto.getRandomValues(random);
  var mark = 'vtl-nonfinite-' + random[0].toString(36) + random[1].toString(36) + '-';
  var markPattern = new RegExp('"' + mark + '(NaN|Infinity|-Infinity)"', 'g');

  function encode(value) {
    var text = stringify(value, function (key, v) {
      if (typeof v === 'number' && !isFinite(v)) return mark + (v !== v ? 'NaN' : v > 0 ? 'Infinity' : '-Infinity');
      return v;
    });
    return text.replace(markPattern, '$1');
  }

  // Reads the launcher's JSON text: JSON plus NaN, Infinity and -Infinity.
  // Like JSON.parse, every key (__proto__ included) becomes an own property.
  function decode(text) {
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

  function reply(id, ok, text) {
    var call = pending.get(id);
    if (!call) return;
    pending.delete(id);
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

  function call(op, args) {
    return new Promise(function (resolve, reject) {
      var id = nextId++;
      var message = '{"id":' + id + ',"op":' + stringify(op) + ',"secret":"' + secret + '","args":' +
          stringify(encode(args)) + '}';
      pending.set(id, {resolve: resolve, reject: reject});
      try {
        post(message);
      } catch (e) {
        pending.delete(id);
        reject(e);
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
  Object.defineProperty(window, 'vantorel', {value: Object.freeze({api: api}), enumerable: true});
})();
