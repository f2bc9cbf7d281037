// The bridge's sender, for an engine that runs it in a script world of its own
// (WebKitGTK): no page script, and no script of any frame, can reach it, its
// secret or the message handler that it posts to, which exists in that world
// only. Injected at document start into the top frame only.
//
// The page's bridge (bridge.js, there without the secret) hands each message
// to it as the detail of a "@VTL_EVENT@" event on the document, which runs
// this listener at once; the sender puts the secret in and posts it. Only the
// two shapes that the bridge sends are passed on: an envelope, which starts
// with its empty secret, and a part, which starts with the part mark and an
// empty secret. A frame of another origin cannot reach this document at all.
(function () {
  'use strict';
  if (window.top !== window) return;

  var secret = "@VTL_SECRET@";
  var post = @VTL_POST@;
  var envelope = '{"secret":"",';
  var part = '\u0001 ';

  document.addEventListener("@VTL_EVENT@", function (event) {
    var text = event.detail;
    if (typeof text !== 'string') return;
    try {
      if (text.startsWith(envelope)) {
        post('{"secret":"' + secret + '",' + text.slice(envelope.length));
      } else if (text.startsWith(part)) {
        post('\u0001' + secret + ' ' + text.slice(part.length));
      }
    } catch (e) {
    }
  });
})();
