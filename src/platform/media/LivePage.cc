#include "platform/media/LivePage.h"

#include <cstdio>

#include "platform/com/Automation.h"

namespace kp::media {
namespace {

// The page. @NAME@ stands for the escaped name. The picture starts loading
// with the page, before the script has asked for the status, so a browser
// without scripts still sees it; the script then keeps it live.
//
// Sizing: the picture's box is set in pixels to the largest that fits the
// area below the heading at the picture's aspect, from its natural size
// once a frame is in (the status's size, or 4:3, before), and again on
// every resize.
//
// Reconnecting: the picture's connection is "spent" once the status fails
// or says nothing is live, or the image reports an error; the next live
// status then opens a new connection, as does a stream number that
// differs from the one the picture was opened on. A new URL each time, so
// no cache stands in for the stream.
constexpr char kPageTemplate[] = R"page(<!DOCTYPE html>
<html lang="en"><head><meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>@NAME@ - live picture</title>
<style>
html,body{margin:0;height:100%;background:#111;color:#e8e8e8;font:15px/1.4 system-ui,sans-serif}
body{display:flex;flex-direction:column}
header{display:flex;gap:1.2em;align-items:baseline;padding:.35em .8em;background:#1d1d1d;border-bottom:1px solid #333}
#name{flex:1;font-weight:600;overflow:hidden;text-overflow:ellipsis;white-space:nowrap}
#size,#state{color:#aaa;white-space:nowrap;font-variant-numeric:tabular-nums}
body.live #state::before{content:"\25CF  ";color:#e53935}
main{flex:1;min-height:0;position:relative;display:flex;align-items:center;justify-content:center;overflow:hidden}
#picture{display:block;width:320px;height:240px}
body.stopped #picture{opacity:.2;filter:grayscale(1)}
#notice{position:absolute;inset:0;display:none;align-items:center;justify-content:center;padding:1em;text-align:center;font-size:1.35em}
body.stopped #notice{display:flex}
</style></head>
<body class="stopped">
<header><span id="name">@NAME@</span><span id="size"></span><span id="state">Connecting&hellip;</span></header>
<main id="area"><img src="/live.mjpg" id="picture" alt="the live picture"><div id="notice" role="status">Connecting&hellip;</div></main>
<script>
(() => {
  "use strict";
  const picture = document.getElementById("picture");
  const area = document.getElementById("area");
  const nameText = document.getElementById("name");
  const sizeText = document.getElementById("size");
  const stateText = document.getElementById("state");
  const notice = document.getElementById("notice");
  const stalledAfterMs = 3000;
  let known = {width: 0, height: 0};
  let shownStream = null;  // the stream the picture was opened on; null: the page's own
  let spent = false;       // the picture's connection has ended or failed
  let attempt = 0;

  function fit() {
    const width = picture.naturalWidth || known.width || 4;
    const height = picture.naturalHeight || known.height || 3;
    const scale = Math.min(area.clientWidth / width, area.clientHeight / height);
    if (!(scale > 0)) return;
    picture.style.width = Math.floor(width * scale) + "px";
    picture.style.height = Math.floor(height * scale) + "px";
  }

  function say(live, text) {
    document.body.classList.toggle("live", live);
    document.body.classList.toggle("stopped", !live);
    stateText.textContent = live ? "Live" : "No live picture";
    notice.textContent = text;
  }

  function stopped() {
    spent = true;
    say(false, "No live picture: the broadcast has stopped. Reconnecting\u2026");
  }

  function connect(stream) {
    shownStream = stream;
    spent = false;
    attempt += 1;
    picture.src = "/live.mjpg?stream=" + stream + "&attempt=" + attempt;
  }

  function show(status) {
    if (typeof status.name === "string" && status.name !== "") {
      nameText.textContent = status.name;
      document.title = status.name + " - live picture";
    }
    if (status.width > 0 && status.height > 0) {
      known = {width: status.width, height: status.height};
      sizeText.textContent = status.width + " \u00D7 " + status.height;
    }
    if (!status.live) {
      stopped();
      return;
    }
    if (shownStream === null && !spent) {
      shownStream = status.stream;
    } else if (spent || shownStream !== status.stream) {
      connect(status.stream);
    }
    if (status.frameAgeMs < 0) {
      say(false, "No live picture yet: waiting for the first frame\u2026");
    } else if (status.frameAgeMs > stalledAfterMs) {
      say(false, "No live picture: the camera has sent no frame for " +
          Math.round(status.frameAgeMs / 1000) + " s. Waiting\u2026");
    } else {
      say(true, "");
    }
    fit();
  }

  async function poll() {
    const abort = new AbortController();
    const timer = setTimeout(() => abort.abort(), 2500);
    try {
      const answer = await fetch("/status.json", {cache: "no-store", signal: abort.signal});
      if (!answer.ok) throw new Error("status " + answer.status);
      show(await answer.json());
    } catch (failure) {
      stopped();
    } finally {
      clearTimeout(timer);
      setTimeout(poll, 1000);
    }
  }

  picture.addEventListener("load", fit);
  picture.addEventListener("error", () => { spent = true; });
  window.addEventListener("resize", fit);
  fit();
  poll();
})();
</script>
</body></html>
)page";

constexpr std::string_view kNameMark = "@NAME@";

bool IsHighSurrogate(char16_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }

}  // namespace

std::string CleanSourceName(std::string_view utf8) {
  // Through UTF-16 and back: what is not well formed comes back as U+FFFD.
  std::u16string wide = Utf8ToUtf16(utf8);
  if (wide.size() > kMaxSourceName) {
    wide.resize(kMaxSourceName);
    if (IsHighSurrogate(wide.back())) wide.pop_back();
  }
  for (char16_t& unit : wide) {
    if (unit < 0x20 || unit == 0x7F) unit = u' ';
  }
  return Utf16ToUtf8(wide);
}

std::string EscapeHtml(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string QuoteJson(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (byte < 0x20 || c == '<' || c == '>' || c == '&') {
          char escaped[8];
          std::snprintf(escaped, sizeof escaped, "\\u%04x", byte);
          out += escaped;
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

std::string LivePageHtml(std::string_view name) {
  const std::string escaped = EscapeHtml(name);
  std::string page(kPageTemplate, sizeof kPageTemplate - 1);
  for (size_t at = page.find(kNameMark); at != std::string::npos;
       at = page.find(kNameMark, at + escaped.size()))
    page.replace(at, kNameMark.size(), escaped);
  return page;
}

std::string LiveStatusJson(const LiveStatus& status) {
  std::string json = "{\"live\":";
  json += status.live ? "true" : "false";
  json += ",\"stream\":" + std::to_string(status.stream);
  json += ",\"name\":" + QuoteJson(status.name);
  json += ",\"width\":" + std::to_string(status.width);
  json += ",\"height\":" + std::to_string(status.height);
  json += ",\"frameAgeMs\":" + std::to_string(status.frameAgeMs);
  json += "}\n";
  return json;
}

}  // namespace kp::media
