// The network sink's page for browsers and the status resource it polls:
// read by Python's HTTP client and JSON parser, as a page's script reads it.
// The status answers while nothing is written, never counts as a client
// (a sink with room for one client still answers it while that client
// watches), follows the stream (live, its number, the picture's size) and
// carries the camera's name cleaned and escaped, as the page does.
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/media/BroadcastSession.h"
#include "support/Processes.h"

namespace kp {
namespace {

using namespace kp::media_test;
using kestrova::test::RunCommand;
using kestrova::test::ShellQuote;

// What Python's json module makes of /status.json: its fields, one a line,
// as `key=value` (the name as its UTF-8 bytes), then the content type.
std::string ReadStatus(DWORD port) {
  const std::string script =
      "import json, sys, urllib.request\n"
      "answer = urllib.request.urlopen('http://127.0.0.1:" +
      std::to_string(port) +
      "/status.json', timeout=10)\n"
      "status = json.load(answer)\n"
      "out = sys.stdout.buffer\n"
      "for key in ('live', 'stream', 'width', 'height', 'frameAgeMs'):\n"
      "    out.write(('%s=%s\\n' % (key, json.dumps(status[key]))).encode())\n"
      "out.write(b'name=' + status['name'].encode('utf-8') + b'\\n')\n"
      "out.write(('type=%s\\n' % answer.headers['Content-Type']).encode())\n";
  int status = -1;
  const std::string out = RunCommand("python3 -c " + ShellQuote(script) + " 2>&1", &status);
  EXPECT_EQ(status, 0) << out;
  return out;
}

// The value of `key=` in ReadStatus's answer.
std::string Field(const std::string& status, const std::string& key) {
  const std::string lines = "\n" + status;
  const std::string mark = "\n" + key + "=";
  const size_t at = lines.find(mark);
  if (at == std::string::npos) return "<none>";
  const size_t from = at + mark.size();
  return lines.substr(from, lines.find('\n', from) - from);
}

uint64_t Number(const std::string& status, const std::string& key) {
  return std::stoull(Field(status, key));
}

// Everything a GET of `path` answers, header and body, the connection
// closed after it.
std::string Get(DWORD port, const std::string& path, const std::string& accept = "*/*") {
  RawClient client(kLoopback, port);
  client.Send("GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: " + accept +
              "\r\nConnection: close\r\n\r\n");
  return client.ReadToEnd(std::chrono::seconds(10));
}

TEST(LivePageTest, TheStatusFollowsTheStreamAndIsNoClient) {
  {
    // Open, nothing written yet: the status still answers, plainly.
    OpenSink idle;
    const std::string status = ReadStatus(idle.port);
    EXPECT_EQ(Field(status, "live"), "false") << status;
    EXPECT_EQ(Field(status, "stream"), "0");
    EXPECT_EQ(Field(status, "width"), "0");
    EXPECT_EQ(Field(status, "frameAgeMs"), "-1");
    EXPECT_EQ(Field(status, "type"), "application/json; charset=utf-8");
    EXPECT_NE(Get(idle.port, "/", "text/html").find(" 200 "), std::string::npos);
    EXPECT_EQ(idle.Clients(), 0u);
  }

  uint64_t first = 0;
  {
    // Room for one client only.
    Broadcast broadcast(5.0, "", 1);
    std::string status;
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    do {
      status = ReadStatus(broadcast.port);
      if (Field(status, "width") != "0") break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    } while (std::chrono::steady_clock::now() < limit);
    EXPECT_EQ(Field(status, "live"), "true") << status;
    // The frames' size, whether or not anyone watches them.
    EXPECT_EQ(Field(status, "width"), "640");
    EXPECT_EQ(Field(status, "height"), "480");
    EXPECT_LT(Number(status, "frameAgeMs"), 2000u);
    first = Number(status, "stream");
    EXPECT_GT(first, 0u);

    // The page's picture, on the URL a page reconnects with: the query
    // names no other resource.
    RawClient viewer(kLoopback, broadcast.port);
    viewer.Send("GET /live.mjpg?stream=" + std::to_string(first) +
                "&attempt=2 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    EXPECT_NE(viewer.StatusLine().find(" 200 "), std::string::npos);
    viewer.StartReading();
    ASSERT_TRUE(broadcast.WaitForClients(1));
    // The one place is taken, and the status still answers, every time.
    for (int i = 0; i < 5; ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(Field(ReadStatus(broadcast.port), "live"), "true");
    }
    EXPECT_NE(Get(broadcast.port, "/", "text/html").find(" 200 "), std::string::npos);
    EXPECT_EQ(broadcast.Clients(), 1u);
    EXPECT_GT(viewer.bytes.load(), 0u);

    // The stream ends: not live, and its number stays.
    EXPECT_EQ(broadcast.Finish(), S_OK);
    status = ReadStatus(broadcast.port);
    EXPECT_EQ(Field(status, "live"), "false") << status;
    EXPECT_EQ(Number(status, "stream"), first);
  }

  // The next stream, here from a sink of its own, has another number, so
  // that a page still open sees the restart.
  Broadcast again(3.0);
  const std::string status = ReadStatus(again.port);
  EXPECT_EQ(Field(status, "live"), "true") << status;
  EXPECT_GT(Number(status, "stream"), first);
}

TEST(LivePageTest, TheCameraNameIsCleanedAndEscapedInThePageAndTheStatus) {
  const std::string longName = std::string(255, 'a') + "\xF0\x9F\x98\x80";  // U+1F600 after 255
  struct Case {
    const char* label;
    std::string name;
    std::string kept;  // what the status's JSON decodes to
    std::string html;  // as the page's title and heading carry it
  };
  const Case cases[] = {
      {"markup", "Hall <cam> & \"door\" 'B'", "Hall <cam> & \"door\" 'B'",
       "Hall &lt;cam&gt; &amp; &quot;door&quot; &#39;B&#39;"},
      {"script end", "</script><b>x", "</script><b>x", "&lt;/script&gt;&lt;b&gt;x"},
      {"controls", "Line\nbreak\ttab\x01\\", "Line break tab \\", "Line break tab \\"},
      {"ill-formed", "bad \xFF\xC3 byte", "bad \xEF\xBF\xBD\xEF\xBF\xBD byte",
       "bad \xEF\xBF\xBD\xEF\xBF\xBD byte"},
      {"accents", "Cam\xC3\xA9ra \xE2\x84\x96 2", "Cam\xC3\xA9ra \xE2\x84\x96 2",
       "Cam\xC3\xA9ra \xE2\x84\x96 2"},
      // Cut at 256 UTF-16 units, the last character whole or not at all.
      {"too long", longName, std::string(255, 'a'), std::string(255, 'a') + " - live picture"},
      {"empty", "", "", "<title> - live picture</title>"},
  };
  OpenSink sink;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ASSERT_EQ(KpNetworkSinkSetSourceName(sink.sink.Get(), c.name.c_str()), S_OK);
    const std::string status = ReadStatus(sink.port);
    EXPECT_EQ(Field(status, "name"), c.kept) << status;

    const std::string raw = Get(sink.port, "/status.json");
    const std::string body = raw.substr(raw.find("\r\n\r\n") + 4);
    // Nothing in the JSON could end a script or open an element.
    EXPECT_EQ(body.find('<'), std::string::npos) << body;
    EXPECT_EQ(body.find('\n'), body.size() - 1) << body;

    const std::string page = Get(sink.port, "/", "text/html,*/*;q=0.8");
    EXPECT_NE(page.find("text/html; charset=utf-8"), std::string::npos);
    EXPECT_NE(page.find(c.html), std::string::npos) << page.substr(0, 600);
    if (c.name.find('<') != std::string::npos) {
      EXPECT_EQ(page.find(c.name), std::string::npos) << "the name went in unescaped";
    }
  }
  EXPECT_EQ(KpNetworkSinkSetSourceName(nullptr, "x"), E_POINTER);
  EXPECT_EQ(KpNetworkSinkSetSourceName(sink.sink.Get(), nullptr), E_POINTER);
  EXPECT_EQ(sink.Clients(), 0u);
}

}  // namespace
}  // namespace kp
