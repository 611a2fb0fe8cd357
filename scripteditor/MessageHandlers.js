// Injected into the editor page before its own scripts run: gives the page the two
// script message handlers it posts to, window.webkit.messageHandlers.<name>, and
// carries each message to the program over the web channel (object "bridge", slot
// post(name, body)). The channel connects asynchronously, after the page may already
// have posted, so messages wait here until it is up and then go out in their order.
(function () {
    'use strict';
    var bridge = null;
    var waiting = [];

    function send(name, body) {
        if (body === undefined)
            body = null;
        if (bridge)
            bridge.post(name, body);
        else
            waiting.push([name, body]);
    }

    function handler(name) {
        return { postMessage: function (body) { send(name, body); } };
    }

    window.webkit = {
        messageHandlers: {
            codeMirrorDidReady: handler('codeMirrorDidReady'),
            codeMirrorTextContentDidChange: handler('codeMirrorTextContentDidChange')
        }
    };

    // The transport object is installed by the browser while the document is made;
    // look again on the next turns until it is there.
    function connect() {
        if (typeof qt === 'undefined' || !qt.webChannelTransport) {
            setTimeout(connect, 5);
            return;
        }
        new QWebChannel(qt.webChannelTransport, function (channel) {
            bridge = channel.objects.bridge;
            var queued = waiting;
            waiting = [];
            queued.forEach(function (message) { bridge.post(message[0], message[1]); });
        });
    }
    connect();
})();
