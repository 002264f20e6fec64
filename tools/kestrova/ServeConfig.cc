/*
 * LoadServeConfig parses the file, reads [server] and then each [[camera]] through a TableReader,
 * and compares every camera with those before it and with the status port. All the readers write
 * to the caller's one error string, which doubles as the failure flag: once it holds a message,
 * later Take calls return nothing and later refusals are dropped. Long runs of Take calls
 * therefore need no check between them. The result is built in a local and handed over only after
 * the last check.
 */
#include "ServeConfig.h"

#include <arpa/inet.h>

// Parse errors come back as values, so that a refusal is a message and no
// exception leaves the reader.
#define TOML_EXCEPTIONS 0
#include <toml++/toml.h>

#include <cmath>
#include <functional>
#include <limits>
#include <set>
#include <string_view>

#include "FakeDevices.h"

namespace kestrova::host {
namespace {

int LineOf(const toml::node& node) { return static_cast<int>(node.source().begin.line); }

// Reads one table's keys: each Take* call consumes a key, and Finish
// refuses whatever is left, with its line. The first refusal wins.
class TableReader {
 public:
  // Both the table and the error string are held by reference and must outlive the reader. A
  // string that already holds a message makes the reader fail from the start.
  TableReader(const toml::table& table, std::string file, std::string context, std::string& error)
      : table_(table), file_(std::move(file)), context_(std::move(context)), error_(error) {}

  bool Failed() const { return !error_.empty(); }

  void Refuse(int line, const std::string& why) {
    if (Failed()) return;
    error_ = file_ + ":" + std::to_string(line) + ": " + context_ + why;
  }

  // A whole number within [low, high].
  template <typename T>
  void TakeInt(std::string_view key, int64_t low, int64_t high, T& out) {
    const toml::node* node = Take(key);
    if (node == nullptr) return;
    // value_exact does no conversion, so 5.0 or "5" is refused. The range is checked in 64 bits
    // before the cast to T, so the limits passed in must themselves fit T.
    const auto value = node->value_exact<int64_t>();
    if (!value || *value < low || *value > high) {
      Refuse(LineOf(*node), std::string(key) + " wants a whole number from " + std::to_string(low) +
                                " to " + std::to_string(high));
      return;
    }
    out = static_cast<T>(*value);
  }

  void TakeDouble(std::string_view key, double low, double high, double& out) {
    const toml::node* node = Take(key);
    if (node == nullptr) return;
    const auto value = node->value<double>();  // a whole number is a number too
    // TOML allows nan and inf, and nan would slip past both comparisons because they are false for
    // it.
    if (!value || !std::isfinite(*value) || *value < low || *value > high) {
      Refuse(LineOf(*node),
             std::string(key) + " wants a number from " + Trim(low) + " to " + Trim(high));
      return;
    }
    out = *value;
  }

  void TakeBool(std::string_view key, bool& out) {
    const toml::node* node = Take(key);
    if (node == nullptr) return;
    const auto value = node->value_exact<bool>();
    if (!value) {
      Refuse(LineOf(*node), std::string(key) + " wants true or false");
      return;
    }
    out = *value;
  }

  // A string; `check` answers the reason it is refused, empty when it is good.
  void TakeString(std::string_view key, std::string& out,
                  const std::function<std::string(const std::string&)>& check = {}) {
    const toml::node* node = Take(key);
    if (node == nullptr) return;
    const auto value = node->value_exact<std::string>();
    if (!value) {
      Refuse(LineOf(*node), std::string(key) + " wants a string");
      return;
    }
    if (check) {
      const std::string why = check(*value);
      if (!why.empty()) {
        Refuse(LineOf(*node), std::string(key) + " " + why);
        return;
      }
    }
    // Reached only with an accepted value: an absent or refused key leaves the caller's default in
    // place.
    out = *value;
  }

  // A command: a non-empty array of strings, the program first.
  void TakeCommand(std::string_view key, std::vector<std::string>& out) {
    const toml::node* node = Take(key);
    if (node == nullptr) return;
    const toml::array* array = node->as_array();
    const std::string wants =
        std::string(key) + " wants a list of strings, the program first (no shell)";
    if (array == nullptr || array->empty()) {
      Refuse(LineOf(*node), wants);
      return;
    }
    // Collected aside, so that a bad element halfway through leaves the caller's list as it was.
    std::vector<std::string> words;
    for (const toml::node& element : *array) {
      const auto word = element.value_exact<std::string>();
      if (!word) {
        Refuse(LineOf(element), wants);
        return;
      }
      words.push_back(*word);
    }
    // Only the program must be non-empty; an empty string is allowed as a later argument.
    if (words[0].empty()) {
      Refuse(LineOf(*node), std::string(key) + " names no program");
      return;
    }
    out = std::move(words);
  }

  // Marks the key as known even when the table lacks it. Null means either absent or already
  // failed, so a caller that requires a key has to test for it itself. Taking a key twice is
  // harmless.
  const toml::node* Take(std::string_view key) {
    if (Failed()) return nullptr;
    taken_.insert(std::string(key));
    return table_.get(key);
  }

  // Must come after the last Take, since any key not taken by then counts as unknown.
  void Finish() {
    for (const auto& [key, node] : table_) {
      if (Failed()) return;
      if (taken_.count(std::string(key.str())) != 0) continue;
      Refuse(static_cast<int>(key.source().begin.line),
             "unknown key '" + std::string(key.str()) + "'");
    }
  }

 private:
  // Shortens the six decimals of std::to_string for messages: 0.001000 becomes 0.001, and
  // 10.000000 becomes "10." and then 10. The decimal point stops the loop before it can eat the
  // zero of 10.
  static std::string Trim(double value) {
    std::string text = std::to_string(value);
    while (!text.empty() && text.back() == '0') text.pop_back();
    if (!text.empty() && text.back() == '.') text.pop_back();
    return text;
  }

  const toml::table& table_;
  std::string file_;
  std::string context_;
  std::string& error_;
  std::set<std::string> taken_;
};

std::string CheckAddress(const std::string& text) {
  in_addr parsed{};
  // Host names and the empty string fail here too, so listening on every interface by way of an
  // empty `listen` means leaving the key out.
  if (inet_pton(AF_INET, text.c_str(), &parsed) != 1) {
    return "wants an IPv4 address such as 127.0.0.1";
  }
  return {};
}

// With neither '.' nor '/' allowed, a name cannot be ".." or a path of several folders.
std::string CheckName(const std::string& text) {
  if (text.empty() || text.size() > 64) return "wants 1 to 64 characters";
  for (const char c : text) {
    const bool good = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '_';
    if (!good) return "wants only letters, digits, '-' and '_' (it names a folder)";
  }
  return {};
}

std::string CheckRelay(const std::string& text) {
  if (text.rfind("rtmp://", 0) != 0 || text.size() <= 7) {
    return "wants an address rtmp://HOST/APP/NAME";
  }
  return {};
}

std::string CheckLogLevel(const std::string& text) {
  if (text == "error" || text == "warning" || text == "info" || text == "debug") return {};
  return "wants error, warning, info or debug";
}

// Refusals come back only through `error`, and the caller must then drop the half-filled camera.
// `index` counts from 0, while messages count from 1.
void ReadCamera(const toml::table& table, const std::string& file, size_t index,
                CameraConfig& camera, std::string& error) {
  camera.line = LineOf(table);
  // The name comes first, so that the other messages can say whose key it is.
  {
    TableReader names(table, file, "camera " + std::to_string(index + 1) + ": ", error);
    // TakeString accepts an absent key silently, so the required name is looked up here first.
    const toml::node* node = names.Take("name");
    if (node == nullptr) {
      names.Refuse(camera.line, "has no name");
      return;
    }
    names.TakeString("name", camera.name, CheckName);
    if (names.Failed()) return;
  }
  TableReader read(table, file, "camera '" + camera.name + "': ", error);
  // This second reader has its own set of taken keys; without this call Finish would refuse `name`
  // as unknown.
  read.Take("name");
  if (const toml::node* device = read.Take("device")) {
    // The type of the value picks the meaning: an integer is a driver index, a non-empty string is
    // a device name, and anything else is refused.
    if (const auto driver = device->value_exact<int64_t>()) {
      if (*driver < 0 || *driver > 9) {
        read.Refuse(LineOf(*device), "device wants a driver index from 0 to 9, or a name");
      }
      camera.deviceIndex = static_cast<int32_t>(*driver);
    } else if (const auto name = device->value_exact<std::string>(); name && !name->empty()) {
      camera.deviceName = *name;
    } else {
      read.Refuse(LineOf(*device), "device wants a driver index from 0 to 9, or a name");
    }
  }
  std::string size;
  read.TakeString("size", size, [](const std::string& text) {
    int32_t w = 0;
    int32_t h = 0;
    return ParseSize(text, w, h) ? std::string()
                                 : std::string("wants WIDTHxHEIGHT such as 640x480");
  });
  // The check above could only answer yes or no, so the accepted text is parsed again for its
  // numbers. With no `size` key the text is empty, and width and height stay 0.
  if (!size.empty()) ParseSize(size, camera.width, camera.height);
  // -1 lies outside the accepted range and so marks an absent key, which keeps "not set" distinct
  // from profile = 0.
  int32_t profile = -1;
  read.TakeInt("profile", 0, 999, profile);
  if (profile >= 0) camera.profile = profile;
  read.TakeInt("port", 1, 65535, camera.port);
  read.TakeString("listen", camera.listen, CheckAddress);
  read.TakeInt("brightness", -255, 255, camera.brightness);
  read.TakeInt("contrast", 0, 200, camera.contrast);
  read.TakeDouble("gamma", 0.001, 10.0, camera.gamma);
  read.TakeBool("desaturate", camera.desaturate);
  read.TakeBool("stamp", camera.stamp);
  read.TakeInt("jpeg_quality", 0, 100, camera.jpegQuality);
  read.TakeInt("motion_level", 0, 255, camera.motionLevel);
  read.TakeInt("motion_interval", 50, 60000, camera.motionInterval);
  read.TakeInt("motion_start_ticks", 1, 100, camera.motionStartTicks);
  read.TakeInt("motion_end_ticks", 1, 100, camera.motionEndTicks);
  read.TakeBool("clips", camera.clips);
  read.TakeInt("pre_seconds", 0, 30, camera.preSeconds);
  read.TakeInt("post_seconds", 0, 300, camera.postSeconds);
  read.TakeInt("snapshot_every", 0, 86400, camera.snapshotEvery);
  read.TakeInt("timelapse_every", 0, 86400, camera.timelapseEvery);
  read.TakeInt("retention_days", 0, 3650, camera.retentionDays);
  // Sizes in MB (2^20 bytes), fractions allowed.
  double quotaMb = 0;
  read.TakeDouble("quota_mb", 0, 1 << 30, quotaMb);
  // 1.5 becomes 1572864 bytes. The upper limit of 2^30 MB gives 2^50 bytes, well within int64_t.
  camera.quotaBytes = static_cast<int64_t>(quotaMb * (1 << 20));
  // Starts from the default in MB (256), so that an absent key converts back to the same byte
  // count.
  double minFreeMb = static_cast<double>(camera.minFreeBytes >> 20);
  read.TakeDouble("min_free_mb", 0, 1 << 30, minFreeMb);
  camera.minFreeBytes = static_cast<int64_t>(minFreeMb * (1 << 20));
  read.TakeString("relay", camera.relay, CheckRelay);
  read.TakeCommand("on_event_start", camera.onEventStart);
  read.TakeCommand("on_event_end", camera.onEventEnd);
  read.TakeCommand("on_clip_done", camera.onClipDone);
  read.Finish();
}

}  // namespace

bool LoadServeConfig(const std::string& path, ServeConfig& config, std::string& error) {
  // A message left from an earlier call would make every reader below fail at once.
  error.clear();
  toml::parse_result parsed = toml::parse_file(path);
  if (!parsed) {
    const toml::parse_error& failure = parsed.error();
    const auto& where = failure.source();
    // Lines count from 1, so 0 means the failure has no position, as when the file cannot be
    // opened.
    if (where.begin.line == 0) {
      error = path + ": " + std::string(failure.description());
    } else {
      error =
          path + ":" + std::to_string(where.begin.line) + ": " + std::string(failure.description());
    }
    return false;
  }
  const toml::table& root = parsed.table();
  ServeConfig loaded;
  loaded.path = path;
  TableReader top(root, path, "", error);
  if (const toml::node* server = top.Take("server")) {
    const toml::table* table = server->as_table();
    if (table == nullptr) {
      top.Refuse(LineOf(*server), "server wants a table [server]");
      return false;
    }
    TableReader read(*table, path, "[server] ", error);
    read.TakeString("data_dir", loaded.dataDir, [](const std::string& text) {
      return text.empty() ? std::string("wants a folder") : std::string();
    });
    read.TakeInt("status_port", 0, 65535, loaded.statusPort);
    read.TakeString("status_listen", loaded.statusListen, CheckAddress);
    read.TakeString("log_level", loaded.logLevel, CheckLogLevel);
    read.TakeInt("hook_timeout", 1, 3600, loaded.hookTimeout);
    read.TakeInt("last_events", 1, 1000, loaded.lastEvents);
    read.Finish();
    if (read.Failed()) return false;
    // An empty data_dir was refused above, so an empty value here means the key is missing.
    if (loaded.dataDir.empty()) {
      top.Refuse(LineOf(*table), "[server] has no data_dir");
      return false;
    }
  } else {
    error = path + ": there is no [server] table (it names data_dir)";
    return false;
  }
  // Taken before Finish, which would otherwise report `camera` as an unknown key.
  const toml::node* cameras = top.Take("camera");
  top.Finish();
  if (top.Failed()) return false;
  const toml::array* list = cameras != nullptr ? cameras->as_array() : nullptr;
  // The loop below dereferences as_table() without a test and relies on every element being a
  // table.
  if (cameras != nullptr && (list == nullptr || !list->is_array_of_tables())) {
    top.Refuse(LineOf(*cameras), "camera wants tables [[camera]]");
    return false;
  }
  if (list == nullptr || list->empty()) {
    error = path + ": there is no [[camera]]";
    return false;
  }
  if (list->size() > 10) {
    // Index 10 is the eleventh camera, so the message points at the first one too many.
    top.Refuse(LineOf(*list->get(10)), "more than 10 cameras");
    return false;
  }
  for (size_t k = 0; k < list->size(); ++k) {
    CameraConfig camera;
    ReadCamera(*list->get(k)->as_table(), path, k, camera, error);
    if (!error.empty()) return false;
    // Only earlier cameras are compared, so the later of two that clash is the one refused.
    // Defaults count as well: two cameras that both leave out `port` both have 1396 and clash.
    for (const CameraConfig& other : loaded.cameras) {
      const auto at = [&](const std::string& why) {
        error = path + ":" + std::to_string(camera.line) + ": camera '" + camera.name + "': " + why;
      };
      if (other.name == camera.name) {
        at("the name is taken by the camera at line " + std::to_string(other.line));
        return false;
      }
      // Ports must differ even when the cameras listen on different addresses.
      if (other.port == camera.port) {
        at("port " + std::to_string(camera.port) + " is taken by camera '" + other.name + "'");
        return false;
      }
      // The module keeps one motion level for every control it makes.
      if (other.motionLevel != camera.motionLevel) {
        at("motion_level differs from camera '" + other.name +
           "'s: the module has one level for every camera");
        return false;
      }
    }
    // A status_port of 0 can never match, because camera ports start at 1.
    if (camera.port == loaded.statusPort) {
      error = path + ":" + std::to_string(camera.line) + ": camera '" + camera.name + "': port " +
              std::to_string(camera.port) + " is the status page's";
      return false;
    }
    loaded.cameras.push_back(std::move(camera));
  }
  // The only write to `config`: after a false return it still holds what the caller passed in, so
  // a refused reload does not disturb it.
  config = std::move(loaded);
  return true;
}

}  // namespace kestrova::host
