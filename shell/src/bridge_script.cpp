/*
 * Builds the page half of the call bridge as JavaScript text. bridge_script fills the channel name
 * into a fixed script that defines a frozen window.__shell with invoke, listen and a delivery
 * hook. event_script writes a call to that hook carrying an event name, listener ids and a
 * payload. Every text value put into generated script passes through js_string_literal, so the
 * page receives it as a quoted string and parses the payload itself. The page script tracks its
 * listeners by numeric id and subscribes or unsubscribes through the same invoke path as any other
 * command.
 */
#include "bridge_script.hpp"

#include <nlohmann/json.hpp>

namespace shell::detail {
namespace {

// Calls travel as one JSON text per message to the "shell" channel; WebKit's promise of the
// message resolves with the reply: a string holding the JSON answer, or {error: text}.
constexpr std::string_view source = R"JS((() => {
  'use strict';
  if (Object.prototype.hasOwnProperty.call(window, '__shell')) return;
  const handlers = window.webkit && window.webkit.messageHandlers;
  const channel = handlers ? handlers['@CHANNEL@'] : undefined;
  const listeners = new Map();
  let nextId = 1;

  const toBase64 = (bytes) => {
    let s = '';
    for (let i = 0; i < bytes.length; i += 0x8000) {
      s += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
    }
    return btoa(s);
  };
  const text = (e) => String(e && e.message !== undefined ? e.message : e);

  function invoke(cmd, args) {
    return new Promise((resolve, reject) => {
      if (!channel) {
        reject('the shell bridge is not available on this page');
        return;
      }
      let message;
      try {
        const name = String(cmd);
        if (args instanceof ArrayBuffer) {
          message = JSON.stringify({cmd: name, bytes: toBase64(new Uint8Array(args))});
        } else if (ArrayBuffer.isView(args)) {
          const view = new Uint8Array(args.buffer, args.byteOffset, args.byteLength);
          message = JSON.stringify({cmd: name, bytes: toBase64(view)});
        } else {
          message = JSON.stringify({cmd: name, args: args === undefined ? null : args});
        }
      } catch (e) {
        reject(text(e));
        return;
      }
      channel.postMessage(message).then((reply) => {
        if (typeof reply === 'string') {
          let value;
          try {
            value = JSON.parse(reply);
          } catch (e) {
            reject('the answer to ' + String(cmd) + ' is not JSON');
            return;
          }
          resolve(value);
        } else {
          reject(reply && typeof reply.error === 'string' ? reply.error : 'the shell gave no answer');
        }
      }, (e) => reject(text(e)));
    });
  }

  function unlisten(event, id) {
    if (!listeners.delete(id)) return Promise.resolve();
    return invoke('shell:event|unlisten', {event, id});
  }

  function listen(event, handler) {
    if (typeof handler !== 'function') return Promise.reject('listen needs a handler function');
    const name = String(event);
    const id = nextId++;
    listeners.set(id, {event: name, handler});
    return invoke('shell:event|listen', {event: name, id}).then(
        () => () => unlisten(name, id),
        (e) => {
          listeners.delete(id);
          throw e;
        });
  }

  function deliver(event, ids, payloadText) {
    let payload;
    try {
      payload = JSON.parse(payloadText);
    } catch (e) {
      return;
    }
    for (const id of ids) {
      const l = listeners.get(id);
      if (!l || l.event !== event) continue;
      try {
        l.handler({event, id, payload});
      } catch (e) {
        setTimeout(() => { throw e; });
      }
    }
  }

  Object.defineProperty(window, '__shell', {
    value: Object.freeze({invoke, listen, __deliver: deliver}),
    enumerable: false, configurable: false, writable: false,
  });
})();
)JS";

}  // namespace

// Returns a fresh copy on each call. Only the first @CHANNEL@ marker is replaced, and the script
// holds exactly one, in the messageHandlers lookup.
std::string bridge_script() {
    std::string out(source);
    const std::string_view marker = "@CHANNEL@";
    out.replace(out.find(marker), marker.size(), bridge_channel);
    return out;
}

// Serialising through nlohmann::json escapes quotes, backslashes and control characters. dump(-1)
// is compact, ensure_ascii false keeps non-ASCII as raw UTF-8, and replace swaps invalid bytes for
// U+FFFD instead of throwing. For example, the text a"b yields "a\"b" including the outer quotes.
std::string js_string_literal(std::string_view text) {
    return nlohmann::json(std::string(text))
        .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Example: event tick, ids {3, 7} and payload {"n":1} give
// window.__shell&&window.__shell.__deliver("tick",[3,7],"{\"n\":1}"); the leading test makes the
// script do nothing on a page where the bridge was never defined.
std::string event_script(std::string_view event, const std::vector<std::uint64_t>& ids,
                         std::string_view payload_json) {
    std::string out = "window.__shell&&window.__shell.__deliver(";
    out += js_string_literal(event);
    out += ",[";
    // Ids are written as plain decimal numbers joined by commas; an empty list yields [] and the
    // page hands the event to no one.
    for (std::size_t i = 0; i < ids.size(); ++i) {
        out += (i == 0 ? "" : ",") + std::to_string(ids[i]);
    }
    out += "],";
    out += js_string_literal(payload_json);
    out += ");";
    return out;
}

}  // namespace shell::detail
