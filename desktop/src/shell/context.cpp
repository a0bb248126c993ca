/*
 * Builds the values the window host starts from (asset table, icon, bridge script) and the strings
 * it needs while running. embedded_assets wraps the compiled-in page in a table,
 * build_generated_context takes that table into the context, and load_asset later decompresses an
 * entry each time it is asked for. bridge_script and event_delivery_script are two halves of one
 * contract: the first defines window.__corvaneDeliver in the page, the second produces calls to
 * it. Nothing here keeps mutable state.
 */
#include "shell/context.h"

#include <brotli/decode.h>

#include <cstdlib>

#include "base/json.h"

namespace corvane::shell {

namespace generated {
extern const char kPagePath[];
// kPageSize is the length after decompression, kPageStoredSize the length of kPageStored;
// load_asset relies on both being exact.
extern const std::size_t kPageSize;
extern const std::size_t kPageStoredSize;
extern const unsigned char kPageStored[];
}  // namespace generated

EmbeddedAssets embedded_assets() {
  EmbeddedAssets a;
  // The entry only views the static array, so copying or moving the table never copies the page's
  // bytes.
  a.by_path.emplace(generated::kPagePath,
                    EmbeddedAsset{{reinterpret_cast<const char*>(generated::kPageStored),
                                   generated::kPageStoredSize},
                                  generated::kPageSize});
  return a;
}

std::expected<std::string, std::string> load_asset(const EmbeddedAssets& assets,
                                                   std::string_view path) {
  // Keys carry a leading slash, so "index.html" and "/index.html" find the same entry; an empty
  // path is looked up as "/".
  std::string key;
  if (!path.starts_with('/')) key = "/";
  key += path;
  auto it = assets.by_path.find(key);
  if (it == assets.by_path.end()) return std::unexpected("asset not found: " + key);
  std::string out(it->second.size, '\0');
  // In and out: the decoder reads it as the room in out and overwrites it with the number of bytes
  // written.
  std::size_t decoded = out.size();
  auto r = BrotliDecoderDecompress(it->second.stored.size(),
                                   reinterpret_cast<const uint8_t*>(it->second.stored.data()),
                                   &decoded, reinterpret_cast<uint8_t*>(out.data()));
  // Data longer than the declared size fails in the decoder; shorter data decodes successfully and
  // is caught only by the length comparison.
  if (r != BROTLI_DECODER_RESULT_SUCCESS || decoded != out.size())
    return std::unexpected("asset is corrupt: " + key);
  return out;
}

WindowIcon default_window_icon() {
  WindowIcon icon;
  constexpr int n = WindowIcon::kSize;
  auto put = [&](int x, int y, bool accent) {
    // Rows run top to bottom, four bytes a pixel: (1, 0) starts at byte 4, (0, 1) at byte 64.
    auto* p = &icon.rgba[static_cast<std::size_t>((y * n + x) * 4)];
    const Rgb& c = accent ? kPageAccent : kPageBackground;
    p[0] = c.r;
    p[1] = c.g;
    p[2] = c.b;
    p[3] = 255;
  };
  for (int y = 0; y < n; ++y) {
    for (int x = 0; x < n; ++x) {
      // Diamond around the centre (7.5, 7.5), radius 4 in the taxicab metric.
      int dx = std::abs(2 * x - 15), dy = std::abs(2 * y - 15);
      // Coordinates are doubled to keep the half-pixel centre in integers, so radius 4 becomes 8:
      // (7, 4) gives 1 + 7 = 8 and is inside, (7, 3) gives 1 + 9 = 10 and is not.
      bool diamond = dx + dy <= 8;
      // An L-shaped mark of three pixels near each corner.
      int cx = x < n / 2 ? x : n - 1 - x, cy = y < n / 2 ? y : n - 1 - y;
      // cx and cy count from the nearest edge, so one test serves all four corners: (14, 13) folds
      // to (1, 2) and is marked.
      bool mark = (cx == 1 && (cy == 1 || cy == 2)) || (cy == 1 && cx == 2);
      put(x, y, diamond || mark);
    }
  }
  return icon;
}

std::string page_address(const WindowConfig& window) {
  // The slash is added here, so window.url must not begin with one.
  return std::string(kPageOrigin) + "/" + window.url;
}

std::string bridge_script() {
  // The messageHandlers name must equal kBridgeHandler. A second run in the same document returns
  // early, keeping the registered handlers. deliver walks a copy of the handler map, so a handler
  // may unlisten during delivery, and rethrows a handler's error from a timer so the remaining
  // handlers still run.
  return R"JS((function () {
  'use strict';
  if (window.corvane) return;
  var channel = window.webkit && window.webkit.messageHandlers &&
                window.webkit.messageHandlers.corvane;
  var handlers = new Map();
  var nextId = 1;
  function text(e) {
    if (typeof e === 'string') return e;
    if (e && typeof e.message === 'string') return e.message;
    return String(e);
  }
  function invoke(cmd, args) {
    if (!channel) return Promise.reject('the program is not reachable from this page');
    var msg;
    try {
      if (args instanceof ArrayBuffer || ArrayBuffer.isView(args)) {
        var bytes = new Uint8Array(args instanceof ArrayBuffer ? args : args.buffer,
                                   args.byteOffset || 0, args.byteLength);
        msg = JSON.stringify({cmd: String(cmd), raw: Array.from(bytes)});
      } else {
        msg = JSON.stringify({cmd: String(cmd), args: args === undefined ? null : args});
      }
    } catch (e) {
      return Promise.reject(text(e));
    }
    return channel.postMessage(msg).then(function (r) {
      var rep = JSON.parse(r);
      if (rep.ok) return rep.value;
      throw String(rep.error);
    }, function (e) { throw text(e); });
  }
  function listen(event, handler) {
    var name = String(event);
    if (!handlers.has(name)) handlers.set(name, new Map());
    var id = nextId++;
    handlers.get(name).set(id, handler);
    return Promise.resolve(function unlisten() {
      var m = handlers.get(name);
      if (m) m.delete(id);
    });
  }
  function deliver(event, payload) {
    var m = handlers.get(event);
    if (!m) return;
    Array.from(m).forEach(function (entry) {
      try {
        entry[1]({event: event, id: entry[0], payload: payload});
      } catch (e) {
        setTimeout(function () { throw e; });
      }
    });
  }
  Object.defineProperty(window, 'corvane', {
    value: Object.freeze({core: Object.freeze({invoke: invoke}),
                          event: Object.freeze({listen: listen})}),
    writable: false, configurable: false, enumerable: true});
  Object.defineProperty(window, '__corvaneDeliver', {
    value: deliver, writable: false, configurable: false, enumerable: false});
})();
)JS";
}

// payload_json must be valid JSON, or JSON.parse throws in the page and no handler is called. In a
// document without the bridge the && guard makes the script do nothing.
std::string event_delivery_script(std::string_view event, std::string_view payload_json) {
  // Both go in as JSON string literals (the payload is parsed in the page),
  // so no text can become code.
  return "window.__corvaneDeliver && window.__corvaneDeliver(" +
         fw::dump_json(fw::json(std::string(event))) + ",JSON.parse(" +
         fw::dump_json(fw::json(std::string(payload_json))) + "));";
}

// The package and window parts keep the defaults declared with their types.
AppContext build_generated_context(EmbeddedAssets assets) {
  AppContext ctx;
  ctx.assets = std::move(assets);
  ctx.icon = default_window_icon();
  ctx.bridge_script = bridge_script();
  return ctx;
}

}  // namespace corvane::shell
