#include "host/page_bridge.hpp"

#include <fmt/format.h>

namespace nuvra {

namespace {

// Runs in the page before the page's own scripts, as a classic script (no eval, no inline code, so
// the page's `script-src 'self'` policy holds). It finds its transport at run time: the WebKit message
// handler of the window host, or the token in the page address of the headless host. The function is
// called with the key that the window host's messages carry; it stays in this closure, out of reach of
// every other frame, which WebKit gives the same message handler; and with the beginning of the page's
// load id, which names the program's run and the load's number in it.
constexpr std::string_view kBridgeFunction = R"js((function (messageKey, loadIdPrefix) {
  "use strict";
  if (window.__NUVRA__) return;

  var TOKEN_KEY = "nuvra.bridgeToken";
  // The id of the page that left this tab, kept only between its leaving and the next load: a reload
  // goes on as the page it replaces, and a tab duplicated from a live page copies none.
  var LEAVING_PAGE_KEY = "nuvra.leavingPageId";

  function newPageId() {
    var bytes = new Uint8Array(16);
    window.crypto.getRandomValues(bytes);
    return "page-" + Array.prototype.map.call(bytes, function (byte) {
      return (byte < 16 ? "0" : "") + byte.toString(16);
    }).join("");
  }

  function takeLeavingPage() {
    try {
      var leaving = window.sessionStorage.getItem(LEAVING_PAGE_KEY);
      window.sessionStorage.removeItem(LEAVING_PAGE_KEY);
      return leaving && /^[A-Za-z0-9_-]{1,128}$/.test(leaving) ? leaving : null;
    } catch (error) {
      return null;
    }
  }

  // Which page this is, for the claims of the work it runs and for the stream that shows it is alive.
  // A page that is left for good hands its id to the next load of the tab (its reload); one kept in the
  // back-forward cache keeps it, since it may be shown again, and the next load is a page of its own.
  var pageId = takeLeavingPage() || newPageId();
  // Which load of the page this is: a reload goes on as the same page, but its callbacks are new, and the
  // core ends the subscriptions of the load before when this one follows the events; its calls are told
  // apart from those of the load before by it too. It names the run of the program that served the page
  // and the load's number in that run, by which the core tells the calls it may have run from those that
  // never arrived (a page of an earlier run is told to reload).
  var loadId = newPageId().replace("page-", loadIdPrefix || "load-");
  window.addEventListener("pagehide", function (event) {
    if (event.persisted) return;
    try {
      window.sessionStorage.setItem(LEAVING_PAGE_KEY, pageId);
    } catch (error) {
      // Without storage the reload is a page of its own, and this page's claims lapse with their lease.
    }
  });
  window.addEventListener("pageshow", function (event) {
    // Shown again from the back-forward cache: this page goes on, and nothing takes its place.
    if (event.persisted) takeLeavingPage();
  });

  // Page callbacks for event deliveries, by id. Ids start at a random base so that deliveries for
  // the subscriptions of a page that was reloaded never reach a callback of the new page.
  var callbacks = new Map();
  var nextCallback = Math.floor(Math.random() * 1e9) * 1000 + 1;
  // The subscriptions the core has taken, by callback id: {event, target, eventId, again: being made again}.
  var subscriptions = new Map();

  function errorText(error) {
    if (typeof error === "string") return error;
    if (error && typeof error.message === "string") return error.message;
    return String(error);
  }

  function deliver(delivery) {
    if (!delivery) return;
    var handler = callbacks.get(delivery.handler);
    if (!handler) return;
    try {
      handler({ event: delivery.event, id: delivery.id, payload: delivery.payload });
    } catch (error) {
      console.error(error);
    }
  }

  // The arguments of a call may come as a Blob of their JSON text, for a body too large to be one string.
  function isBody(args) {
    return typeof Blob !== "undefined" && args instanceof Blob;
  }

  function webkitTransport(channel) {
    // Bound before any script of the page runs, so that nothing can stand in between later.
    var post = channel.postMessage.bind(channel);
    var pending = new Map();
    var nextCall = 1;
    return {
      invoke: function (cmd, args, options) {
        var claims = (options && options.claims) || null;
        // A body given whole (a Blob holding the arguments' JSON text) is joined into the message as it is.
        var text = isBody(args) ? args.text() : Promise.resolve(null);
        return text.then(function (argsText) {
          return new Promise(function (resolve, reject) {
            var id = nextCall++;
            pending.set(id, { resolve: resolve, reject: reject });
            try {
              if (argsText === null) post(JSON.stringify({ id: id, cmd: cmd, args: args, key: messageKey, claims: claims }));
              else
                post('{"id":' + id + ',"cmd":' + JSON.stringify(cmd) + ',"key":' + JSON.stringify(messageKey) +
                  ',"claims":' + JSON.stringify(claims) + ',"args":' + argsText + "}");
            } catch (error) {
              pending.delete(id);
              reject(errorText(error));
            }
          });
        });
      },
      eventsOpen: Promise.resolve(),
      // The window has one page, whose load ends every subscription.
      listenArgs: {},
      // The window ends with its program: the page never outlives it.
      onConnection: function () {
        return function () {};
      },
      // The window takes files dragged in from other programs itself and reports them as events.
      shellFileDrops: true,
      reply: function (id, ok, value) {
        var call = pending.get(id);
        if (!call) return;
        pending.delete(id);
        if (ok) call.resolve(value);
        else call.reject(value);
      },
      convertFileSrc: function (path) {
        return "asset://localhost/" + encodeURIComponent(path);
      },
    };
  }

  function readToken() {
    var token = null;
    try {
      token = new URLSearchParams(window.location.search).get("token");
    } catch (error) {
      token = null;
    }
    try {
      if (token) window.sessionStorage.setItem(TOKEN_KEY, token);
      else token = window.sessionStorage.getItem(TOKEN_KEY);
    } catch (error) {
      // Storage may be unavailable; the address still carries the token on this load.
    }
    return token;
  }

  function httpTransport(token) {
    var authorization = "Bearer " + token;
    // A page being left has its requests cut by the browser, and a network may cut one on its way. Each
    // call has an id of its own, and the core runs a call once however often it is sent under its id: a
    // call sent again is answered with what became of it (its answer, or that it ran, or the wait for it
    // while it runs), and runs only when it surely never arrived. So a call cut by the page's own leaving
    // is sent again when the page is shown again (back from the back-forward cache), and a call cut on its
    // way is sent again, after a pause that grows, for as long as the event stream shows the program it
    // went to alive; it fails only when the program says so, or when the stream finds no program at the
    // page's address. A call cut across a restart (the stream shows another program) is only asked about,
    // never sent again: the program started anew says whether it ran before or was running when the
    // program stopped, or that it cannot tell (the page is then to be loaded again). A page that is left for good never hears of its cut calls, so its work is
    // not failed on its way out. The browser may cut them before "pagehide" (a reload does), so a call cut
    // after "beforeunload" waits to see whether the page goes; should it stay after all, it is sent again.
    var STAY_MS = 10000;
    var RESEND_MS = 1000;
    var RESEND_MAX_MS = 5000;
    var nextCall = 1;
    var leaving = false;
    var unloadingAt = -Infinity;
    // Counts the page's departures; a call that went out before one was cut by it.
    var departures = 0;
    var shown = [];
    window.addEventListener("beforeunload", function () {
      unloadingAt = performance.now();
    });
    window.addEventListener("pagehide", function () {
      leaving = true;
      departures += 1;
    });
    window.addEventListener("pageshow", function () {
      leaving = false;
      unloadingAt = -Infinity;
      var waiting = shown;
      shown = [];
      waiting.forEach(function (resolve) {
        resolve();
      });
    });
    // Settles once the page is shown again; never, for a page that is gone.
    function whenShown() {
      return new Promise(function (resolve) {
        shown.push(resolve);
      });
    }
    function after(ms) {
      return new Promise(function (resolve) {
        setTimeout(resolve, ms);
      });
    }

    // What the event stream shows of the program: the one it is open to now (its X-Nuvra-Core; null
    // while the stream is not open), and the cut calls waiting for its next word: {core} once it opens,
    // {gone: "stopped"} when nothing answers at the page's address, {gone: "refused"} when the page's
    // token is refused there.
    var streamCore = null;
    var streamWaiting = [];
    function streamSays(word) {
      var waiting = streamWaiting;
      streamWaiting = [];
      waiting.forEach(function (resolve) {
        resolve(word);
      });
    }
    function streamWord() {
      if (streamCore !== null) return Promise.resolve({ core: streamCore });
      return new Promise(function (resolve) {
        streamWaiting.push(resolve);
      });
    }

    function invoke(cmd, args, options) {
      var url = "/ipc/" + encodeURIComponent(cmd) + "?call=" + encodeURIComponent(pageId + "." + loadId + "." + nextCall++);
      var claims = options && options.claims;
      if (claims && claims.length) url += "&claims=" + encodeURIComponent(JSON.stringify(claims));
      var body = isBody(args) ? args : JSON.stringify(args);
      // The program the call went to, as the event stream knows it; and how it goes: the first time,
      // then sent again, or only asked about (the program it went to is gone).
      var sentTo = streamCore;
      var asking = "";
      var pause = RESEND_MS;
      // The call did not come back whole: looked at again once the stream has said what it knows, or
      // failed with `fail` when it finds no program.
      function lookAgain(fail, error) {
        return streamWord().then(function (word) {
          if (word.gone === "refused") throw "the core gave no answer (status 401)";
          if (word.gone) return fail(error);
          if (sentTo === null) sentTo = word.core;
          if (word.core !== sentTo) asking = "&ask=1";
          return send();
        });
      }
      function send() {
        var departuresAtSend = departures;
        function cut(fail) {
          return function (error) {
            if (asking === "") asking = "&again=1";
            var again = function () {
              return lookAgain(fail, error);
            };
            if (leaving) return whenShown().then(again);
            if (departures !== departuresAtSend) return again();
            var sinceUnloading = performance.now() - unloadingAt;
            if (sinceUnloading < STAY_MS)
              return after(STAY_MS - sinceUnloading).then(function () {
                return leaving ? whenShown().then(again) : again();
              });
            var waited = pause;
            pause = Math.min(pause * 2, RESEND_MAX_MS);
            return after(waited).then(again);
          };
        }
        return fetch(url + asking, {
          method: "POST",
          headers: { Authorization: authorization, "Content-Type": "application/json" },
          // A question carries no arguments: it never runs the call.
          body: asking === "&ask=1" ? "{}" : body,
          cache: "no-store",
        }).then(
          function (response) {
            return response.json().then(
              function (answer) {
                if (answer && answer.ok === true) return answer.value;
                if (answer && typeof answer.error === "string") throw answer.error;
                throw "the core gave no answer (status " + response.status + ")";
              },
              cut(function () {
                throw "the core gave no answer (status " + response.status + ")";
              })
            );
          },
          cut(function (error) {
            throw "the core did not answer: " + errorText(error);
          })
        );
      }
      return send();
    }

    // What the page knows of the program behind it, from its event stream: "open" while the stream is
    // open to the program the page first followed; "restarted" while it is open to another one (the
    // program started anew, with none of this page's subscriptions and claims: the page must be loaded
    // again); "stopped" once nothing answers at the address (the program ended); "refused" when the
    // address answers but does not take this page's token (the token was replaced, or another program
    // listens there). Listeners hear each change.
    var connection = "opening";
    var connectionListeners = [];
    function setConnection(state) {
      if (leaving || state === connection) return;
      connection = state;
      connectionListeners.slice().forEach(function (listener) {
        try {
          listener(state);
        } catch (error) {
          console.error(error);
        }
      });
    }
    function onConnection(listener) {
      connectionListeners.push(listener);
      if (connection !== "opening") listener(connection);
      return function () {
        connectionListeners = connectionListeners.filter(function (item) {
          return item !== listener;
        });
      };
    }

    // One long response carries every delivery as a "data: {json}" line. A stream that ends is opened
    // again (a program that stopped is noticed then). Subscriptions wait until the stream is open, so
    // that no delivery for them can go out before the page follows the stream. The stream names the
    // page and its load: while it is open, the core knows the page is alive, however seldom its timers
    // run. Its answer names the program (new at every start) and the subscriptions of this load that it
    // holds: those it ended while the page was away (for too long, or its stream never opened) are made
    // again.
    var markEventsOpen;
    var eventsOpen = new Promise(function (resolve) {
      markEventsOpen = resolve;
      setTimeout(resolve, 5000);
    });
    var firstCore = null;
    function followEvents() {
      var openedAt = -1;
      var address = "/events?page=" + encodeURIComponent(pageId) + "&load=" + encodeURIComponent(loadId);
      fetch(address, { headers: { Authorization: authorization }, cache: "no-store" })
        .then(
          function (response) {
            if (response.status === 401) {
              setConnection("refused");
              streamSays({ gone: "refused" });
            }
            if (!response.ok || !response.body) throw new Error("events refused: " + response.status);
            openedAt = performance.now();
            markEventsOpen();
            var core = response.headers.get("X-Nuvra-Core") || "";
            if (firstCore === null) firstCore = core;
            streamCore = core;
            streamSays({ core: core });
            if (core !== firstCore) {
              setConnection("restarted");
            } else {
              setConnection("open");
              subscribeAgain((response.headers.get("X-Nuvra-Listening") || "").split(","));
            }
            return response;
          },
          function (error) {
            setConnection("stopped");
            streamSays({ gone: "stopped" });
            throw error;
          }
        )
        .then(function (response) {
          var reader = response.body.getReader();
          var decoder = new TextDecoder();
          var buffer = "";
          function pump() {
            return reader.read().then(function (chunk) {
              if (chunk.done) throw new Error("events ended");
              buffer += decoder.decode(chunk.value, { stream: true });
              var lines = buffer.split("\n");
              buffer = lines.pop();
              lines.forEach(function (line) {
                if (line.indexOf("data:") !== 0) return;
                try {
                  deliver(JSON.parse(line.slice(5)));
                } catch (error) {
                  console.error(error);
                }
              });
              return pump();
            });
          }
          return pump();
        })
        .catch(function () {
          streamCore = null;
          // A stream that ran for a while is opened again at once; one cut short, or refused, after a second.
          setTimeout(followEvents, openedAt >= 0 && performance.now() - openedAt > 1000 ? 0 : 1000);
        });
    }
    followEvents();

    return {
      invoke: invoke,
      eventsOpen: eventsOpen,
      listenArgs: { page: pageId, load: loadId },
      onConnection: onConnection,
      // A browser hands dropped files to the page's own drop events.
      shellFileDrops: false,
      reply: function () {},
      convertFileSrc: function (path) {
        return window.location.origin + "/asset/" + encodeURIComponent(path) + "?token=" + token;
      },
      // This browser opens the files the page opens: shown in a tab, or downloaded.
      openFileSrc: function (path) {
        return window.location.origin + "/open/" + encodeURIComponent(path) + "?token=" + token;
      },
    };
  }

  var messageHandlers = window.webkit && window.webkit.messageHandlers;
  var transport = null;
  var inWindow = false;
  if (messageHandlers && messageHandlers.nuvra) {
    transport = webkitTransport(messageHandlers.nuvra);
    inWindow = true;
  } else {
    var token = readToken();
    // Without a token this is a plain browser: no bridge, and the page runs in demo mode.
    if (token) transport = httpTransport(token);
  }
  if (!transport) return;

  // `options.claims`: the claims on the page's work that the call is made under ([{taskId, generation}]).
  function invoke(cmd, args, options) {
    return transport.invoke(cmd, args === undefined || args === null ? {} : args, options);
  }

  function subscribe(id, subscription) {
    var args = { event: subscription.event, target: subscription.target, handler: id };
    Object.keys(transport.listenArgs).forEach(function (key) {
      args[key] = transport.listenArgs[key];
    });
    return invoke("plugin:event|listen", args).then(function (eventId) {
      subscription.eventId = eventId;
    });
  }

  function listen(event, handler, target) {
    var id = nextCallback++;
    callbacks.set(id, handler);
    var subscription = { event: event, target: target || { kind: "Any" }, eventId: null };
    return transport.eventsOpen
      .then(function () {
        return subscribe(id, subscription);
      })
      .then(
        function () {
          subscriptions.set(id, subscription);
          return function unlisten() {
            callbacks.delete(id);
            subscriptions.delete(id);
            return invoke("plugin:event|unlisten", { event: event, eventId: subscription.eventId });
          };
        },
        function (error) {
          callbacks.delete(id);
          throw error;
        }
      );
  }

  // Makes again the subscriptions that the core no longer holds (`held`: the ids it holds, as text). One
  // ended meanwhile by the page is ended again.
  function subscribeAgain(held) {
    subscriptions.forEach(function (subscription, id) {
      if (subscription.again || held.indexOf(String(subscription.eventId)) >= 0) return;
      subscription.again = true;
      subscribe(id, subscription)
        .then(function () {
          if (!subscriptions.has(id))
            return invoke("plugin:event|unlisten", { event: subscription.event, eventId: subscription.eventId });
        })
        .catch(function (error) {
          console.error(errorText(error));
        })
        .then(function () {
          subscription.again = false;
        });
    });
  }

  Object.defineProperty(window, "__NUVRA__", {
    value: Object.freeze({
      invoke: invoke,
      listen: listen,
      convertFileSrc: transport.convertFileSrc,
      onConnection: transport.onConnection,
      openFileSrc: transport.openFileSrc,
      webviewLabel: "main",
      pageId: pageId,
      shellFileDrops: transport.shellFileDrops,
      __deliver: deliver,
      __reply: transport.reply,
    }),
    writable: false,
    configurable: false,
    enumerable: false,
  });

  // In the window, links meant for another window go to the system's handler instead of navigating the
  // page: an unhandled primary click without meta or alt on an anchor with an address, whose target is
  // "_blank" or that is made with ctrl or shift held, to a web, mailto: or tel: address. A browser opens
  // them itself.
  if (!inWindow) return;
  window.addEventListener("click", function (event) {
    if (event.defaultPrevented || event.button !== 0 || event.metaKey || event.altKey) return;
    var path = event.composedPath ? event.composedPath() : [event.target];
    var anchor = null;
    for (var i = 0; i < path.length; i++) {
      var node = path[i];
      if (node && node.nodeType === 1 && String(node.nodeName).toUpperCase() === "A") {
        anchor = node;
        break;
      }
    }
    if (!anchor || typeof anchor.href !== "string" || !anchor.href) return;
    if (!(anchor.target === "_blank" || event.ctrlKey || event.shiftKey)) return;
    var url;
    try {
      url = new URL(anchor.href);
    } catch (error) {
      return;
    }
    if (["http:", "https:", "mailto:", "tel:"].indexOf(url.protocol) < 0) return;
    event.preventDefault();
    invoke("plugin:opener|open_url", { url: url.href }).catch(function (error) {
      console.error(errorText(error));
    });
  });
}))js";

}  // namespace

std::string bridge_script(std::string_view message_key, std::string_view load_id_prefix) {
    return fmt::format("{}({}, {});\n", kBridgeFunction, nlohmann::json(std::string(message_key)).dump(),
                       nlohmann::json(std::string(load_id_prefix)).dump());
}

}  // namespace nuvra
