/*
 * Keeps a registry tree of keys and values in memory and mirrors it to one text file that
 * processes share. Most Reg* functions check their arguments and pass a lambda to Store::Read or
 * Store::Change, which take the mutex, wait out another thread's transaction, lock the file,
 * re-read it if it changed on disk and run the lambda on the handle's node. A change that succeeds
 * is written by serializing the whole tree and renaming a new file over the old. Begin, Commit and
 * Rollback stretch that cycle over several calls of one thread, holding the file lock throughout.
 */
#include "platform/com/Registry.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "platform/com/Automation.h"
#include "platform/com/FileReplacement.h"
#include "platform/com/Picture.h"  // FILETIME
#include "platform/sync/Mutex.h"

// The registry file, one line per record, UTF-8:
//
//   KESTROVA REGISTRY 1
//   key
//   value "" sz "the root's default value"
//   key "CLSID"
//   key "CLSID" "{...}"
//   value "ThreadingModel" sz "Apartment"
//   value "Count" dword 131473
//   value "Blob" hex(3) 00ff10
//   end
//
// Each key line names a key by its full path, one quoted name per level, and
// comes after its parent's; the root is the bare "key" line and comes first.
// Value lines belong to the key line above them. A REG_SZ/REG_EXPAND_SZ whose
// data is whole UTF-16 units ending in one NUL is written as text, a 4-byte
// REG_DWORD as a decimal number, everything else as hex(type) bytes, so that
// any data round-trips. Inside quotes, backslash escapes \\ \" \n \r \t \0 and
// \uXXXX (one UTF-16 unit, for other control characters and lone surrogates)
// are used; every other character is its UTF-8 form. The "end" line shows
// that the file is whole; anything else makes the file "not a registry".

struct KpRegistryKey {
  // A path rather than a node pointer, because Refresh builds a new tree and would leave the
  // pointer dangling. An empty path is the root. When the key is deleted the handle stays open and
  // answers ERROR_KEY_DELETED; if the key is made again, the handle names the new one.
  std::vector<std::u16string> path;  // folded names from the root
};

namespace {

// Compared with the whole first line, so a change of this text makes existing files unreadable to
// Parse.
constexpr std::string_view kMagic = "KESTROVA REGISTRY 1";
// Name lengths are counted in UTF-16 units, without a terminator.
constexpr size_t kMaxNameLength = 255;
constexpr size_t kMaxValueNameLength = 16383;
// Bounds the recursion of AppendKey and of the nested Node destructors. Both Parse and
// RegCreateKeyExW enforce it, so a tree that was written can be read back.
constexpr size_t kMaxDepth = 512;
// 256 shifted left by 20 is 268435456 bytes. Refresh checks it before it allocates a buffer of the
// file's size.
constexpr off_t kMaxFileSize = off_t{256} << 20;

// Folds ASCII letters alone: "CLSID" and "clsid" are one key, while names that differ in the case
// of an accented letter are two.
char16_t Fold(char16_t c) { return (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c + 32) : c; }

// Map keys, handle paths and lookups must all be in this form; comparing an unfolded name with a
// map key would miss it.
std::u16string Folded(std::u16string_view name) {
  std::u16string out(name);
  for (auto& c : out) c = Fold(c);
  return out;
}

// One named value. The data is raw bytes as the caller gave them: text is little-endian UTF-16,
// and a missing terminator is neither added nor refused, so a REG_SZ may hold data that is not a
// proper string.
struct Value {
  std::u16string name;
  DWORD type = REG_NONE;
  std::vector<BYTE> data;
};

// One key, owning its subkeys, so erasing a child frees its whole subtree. The spelling in `name`
// is what enumeration and the file show; the map key is its folded form. The maps' sorting fixes
// both the enumeration order and the order of lines in the file.
struct Node {
  std::u16string name;
  std::map<std::u16string, std::unique_ptr<Node>> children;  // by folded name
  std::map<std::u16string, Value> values;                    // by folded name
};

// ---- Paths --------------------------------------------------------------

std::u16string_view View(LPCOLESTR text) {
  // A null name thus means the default value, and a null subkey means the key itself, just as an
  // empty string does.
  return text == nullptr ? std::u16string_view{} : std::u16string_view{text};
}

// A backslash has to be refused because it separates the levels of a subkey path: a key with one
// in its name could not be reached through SplitPath.
bool ValidName(std::u16string_view name) {
  return !name.empty() && name.size() <= kMaxNameLength &&
         name.find(u'\\') == std::u16string_view::npos;
}

// Splits a subkey path into names; nullopt for an empty name inside it.
std::optional<std::vector<std::u16string_view>> SplitPath(std::u16string_view path) {
  std::vector<std::u16string_view> names;
  // No names at all is a valid answer and stands for the key the path is relative to. The views
  // returned point into the caller's text, so they must not outlive it.
  if (path.empty()) return names;
  size_t start = 0;
  while (true) {
    const size_t end = path.find(u'\\', start);
    // For "A\B" the first pass takes "A" and moves start to 2, the second takes "B" and stops. A
    // leading, doubled or trailing backslash yields an empty name, which ValidName refuses.
    const auto name = path.substr(start, end == std::u16string_view::npos ? end : end - start);
    if (!ValidName(name)) return std::nullopt;
    names.push_back(name);
    if (names.size() > kMaxDepth) return std::nullopt;
    if (end == std::u16string_view::npos) break;
    start = end + 1;
  }
  return names;
}

// Walks down by names that are already folded, as handle paths are; an empty path gives the
// starting node. Null means some level is missing.
Node* Find(Node* node, const std::vector<std::u16string>& path) {
  for (const auto& name : path) {
    auto it = node->children.find(name);
    if (it == node->children.end()) return nullptr;
    node = it->second.get();
  }
  return node;
}

// The counterpart of Find for names as the caller typed them: each is folded on the way down.
Node* FindRelative(Node* node, const std::vector<std::u16string_view>& names) {
  for (const auto name : names) {
    auto it = node->children.find(Folded(name));
    if (it == node->children.end()) return nullptr;
    node = it->second.get();
  }
  return node;
}

// ---- Text form ----------------------------------------------------------

void AppendQuoted(std::string& out, std::u16string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (size_t i = 0; i < text.size(); ++i) {
    const char16_t c = text[i];
    // The `continue` in these cases goes on with the loop over the text, so an escaped character
    // skips the surrogate and control tests below.
    switch (c) {
      case u'\\': out += "\\\\"; continue;
      case u'"': out += "\\\""; continue;
      case u'\n': out += "\\n"; continue;
      case u'\r': out += "\\r"; continue;
      case u'\t': out += "\\t"; continue;
      case u'\0': out += "\\0"; continue;
      default: break;
    }
    const bool high = c >= 0xD800 && c <= 0xDBFF;
    const bool low = c >= 0xDC00 && c <= 0xDFFF;
    // A proper pair becomes one code point and takes two units. D83D DE00 gives 0x10000 + (0x3D <<
    // 10) + 0x200 = 0x1F600, written as four bytes of UTF-8.
    if (high && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      kp::AppendUtf8(out,
                     0x10000 + ((uint32_t{c} - 0xD800) << 10) + (uint32_t{text[i + 1]} - 0xDC00));
      ++i;
    } else if (high || low || c < 0x20 || c == 0x7F) {
      out += "\\u";
      for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(c >> shift) & 0xF];
    } else {
      kp::AppendUtf8(out, c);
    }
  }
  out += '"';
}

// Picks the most readable form that loses nothing. The choice depends on the bytes as well as on
// the type, since a caller may store odd-length or unterminated data as REG_SZ.
void AppendValue(std::string& out, const Value& value) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += "value ";
  AppendQuoted(out, value.name);
  const auto& data = value.data;
  // The terminator has to be there because TextBytes adds one on reading. Data without it would
  // come back two bytes longer if it were written as text, so it goes to the hex form.
  if ((value.type == REG_SZ || value.type == REG_EXPAND_SZ) && data.size() >= 2 &&
      data.size() % 2 == 0 && data[data.size() - 1] == 0 && data[data.size() - 2] == 0) {
    // Drops just the last NUL: bytes 41 00 00 00 are two units and give the text "A". Earlier NULs
    // stay in the text and are written as \0.
    std::u16string text((data.size() / 2) - 1, u'\0');
    for (size_t i = 0; i < text.size(); ++i)
      text[i] = static_cast<char16_t>(data[2 * i] | (data[2 * i + 1] << 8));
    out += value.type == REG_SZ ? " sz " : " expand_sz ";
    AppendQuoted(out, text);
  } else if (value.type == REG_DWORD && data.size() == 4) {
    // Little-endian whatever the machine's own order: bytes 91 01 02 00 give 0x20191, which is
    // written as 131473.
    const uint32_t number = uint32_t{data[0]} | (uint32_t{data[1]} << 8) |
                            (uint32_t{data[2]} << 16) | (uint32_t{data[3]} << 24);
    out += " dword ";
    out += std::to_string(number);
  } else {
    out += " hex(";
    out += std::to_string(value.type);
    out += ')';
    // With no data the line ends at the parenthesis. A space there would be a trailing one, which
    // LineReader::Space refuses.
    if (!data.empty()) out += ' ';
    for (const BYTE b : data) {
      out += kHex[b >> 4];
      out += kHex[b & 0xF];
    }
  }
  out += '\n';
}

// Writes a key, its values and then its subtree. `path` is one stack shared by the whole
// recursion: each call leaves it as it found it, and its pointers stay good because the tree does
// not change meanwhile.
void AppendKey(std::string& out, const Node& node, std::vector<const std::u16string*>& path) {
  out += "key";
  for (const auto* name : path) {
    out += ' ';
    AppendQuoted(out, *name);
  }
  out += '\n';
  // Values must come before the children, because a value line belongs to the nearest key line
  // above it.
  for (const auto& [folded, value] : node.values) AppendValue(out, value);
  for (const auto& [folded, child] : node.children) {
    path.push_back(&child->name);
    AppendKey(out, *child, path);  // depth is bounded by kMaxDepth
    path.pop_back();
  }
}

// Starts with an empty path, so the root comes out as the bare "key" line that Parse wants first.
// The "end" line goes last, which lets a cut-off file be told from a whole one.
std::string Serialize(const Node& root) {
  std::string out(kMagic);
  out += '\n';
  std::vector<const std::u16string*> path;
  AppendKey(out, root, path);
  out += "end\n";
  return out;
}

// ---- Why a call failed ----------------------------------------------------

// The reason for this thread's last failure that came from the file, for
// KpLastRegistryError. Every call but RegCloseKey clears it first, so that a
// reason never outlives the call it belongs to; a key handle closed on the
// way out of a failed operation leaves it for the caller to read.
thread_local std::string lastError;

// The last reason wins here, in contrast to LineReader::Fail, which keeps the first.
void Note(std::string why) { lastError = std::move(why); }

std::string ErrnoText(int error) { return std::strerror(error); }

// ---- Reading the text form ------------------------------------------------

// Reads one line's tokens: bare words and quoted strings, one space apart.
// A read that fails leaves what was wrong in error().
class LineReader {
 public:
  // Holds a view of the line and copies nothing, so the line must outlive the reader and the views
  // that Word returns.
  explicit LineReader(std::string_view line) : line_(line) {}

  bool AtEnd() const { return pos_ == line_.size(); }
  const std::string& error() const { return error_; }

  // A separating space, unless at the end of the line.
  bool Space() {
    // Success promises that at least one more character follows, so the token read next is not
    // simply missing. A space that ends the line is refused for that reason.
    if (pos_ < line_.size() && line_[pos_] == ' ') {
      ++pos_;
      if (pos_ < line_.size()) return true;
      return Fail("a space at the end of the line");
    }
    if (AtEnd()) return Fail("the line ends too early");
    // Catches an unescaped quote inside a name: in "a"b" the string ends after a, and the b that
    // follows leads here.
    if (pos_ > 0 && line_[pos_ - 1] == '"')
      return Fail(
          "text right after a closing quote (a quote inside a name or text is written \\\")");
    return Fail("no space between two words");
  }

  // Stops at a space, a quote or the end of the line, and may return an empty word without
  // recording an error; the callers judge the word.
  std::string_view Word() {
    const size_t start = pos_;
    while (pos_ < line_.size() && line_[pos_] != ' ' && line_[pos_] != '"') ++pos_;
    return line_.substr(start, pos_ - start);
  }

  // Reads from the opening quote to the closing one and gives the unescaped text as UTF-16. On
  // success the position is just past the closing quote; after a failure it is somewhere inside,
  // and the reader is of use for its error alone.
  std::optional<std::u16string> Quoted() {
    if (pos_ >= line_.size() || line_[pos_] != '"')
      return Failed("a name or text without its double quotes");
    ++pos_;
    std::u16string out;
    while (true) {
      if (pos_ >= line_.size()) return Failed("a quote that is not closed");
      const auto c = static_cast<unsigned char>(line_[pos_++]);
      // Tested on the raw byte, before escapes are handled, so an escaped quote cannot end the
      // text. Bytes of multi-byte UTF-8 characters are 0x80 or above and cannot be mistaken for a
      // quote either.
      if (c == '"') return out;
      if (c == '\\') {
        if (pos_ >= line_.size()) return Failed("a quote that is not closed");
        const char e = line_[pos_++];
        switch (e) {
          case '\\': out += u'\\'; break;
          case '"': out += u'"'; break;
          case 'n': out += u'\n'; break;
          case 'r': out += u'\r'; break;
          case 't': out += u'\t'; break;
          case '0': out += u'\0'; break;
          case 'u': {
            // Checked before the loop, which then reads four characters without looking at the end
            // of the line.
            if (pos_ + 4 > line_.size()) return Failed("a \\u escape without its four hex digits");
            uint32_t unit = 0;
            for (int i = 0; i < 4; ++i) {
              const int digit = HexDigit(line_[pos_++]);
              if (digit < 0) return Failed("a \\u escape without its four hex digits");
              unit = (unit << 4) | static_cast<uint32_t>(digit);
            }
            // One unit is taken as it is, with no check for surrogates. This is how the lone
            // surrogates written by AppendQuoted come back.
            out += static_cast<char16_t>(unit);
            break;
          }
          default:
            // Named as written when it can be shown; a byte that cannot is
            // left out of a line meant for a terminal.
            if (e > 0x20 && e < 0x7F) return Failed(std::string("an unknown escape \\") + e);
            return Failed("an unknown escape after a backslash");
        }
        continue;
      }
      if (c < 0x20 || c == 0x7F) return Failed("a control character inside quotes");
      if (c < 0x80) {
        out += static_cast<char16_t>(c);
        continue;
      }
      // Strict UTF-8: no overlong forms, no surrogates, nothing past U+10FFFF.
      int extra = 0;
      // Collects the payload bits: C3 A9 starts with 3, then (3 << 6) | 0x29 gives 0xE9. A byte
      // that can only continue a character, such as 0xA9 on its own, matches no lead pattern and
      // is refused.
      uint32_t cp = 0;
      if ((c & 0xE0) == 0xC0) {
        extra = 1;
        cp = c & 0x1F;
      } else if ((c & 0xF0) == 0xE0) {
        extra = 2;
        cp = c & 0x0F;
      } else if ((c & 0xF8) == 0xF0) {
        extra = 3;
        cp = c & 0x07;
      } else {
        return Failed("text that is not UTF-8");
      }
      for (int i = 0; i < extra; ++i) {
        if (pos_ >= line_.size()) return Failed("text that is not UTF-8");
        const auto cc = static_cast<unsigned char>(line_[pos_++]);
        if ((cc & 0xC0) != 0x80) return Failed("text that is not UTF-8");
        cp = (cp << 6) | (cc & 0x3F);
      }
      // The smallest code point that needs each length, indexed by the number of continuation
      // bytes. C0 80 decodes to 0, which is below 0x80 for one extra byte, so it is refused as
      // overlong.
      static constexpr uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
      if (cp < kMin[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        return Failed("text that is not UTF-8");
      // Reverses the joining done in AppendQuoted: 0x1F600 less 0x10000 is 0xF600, whose upper ten
      // bits 0x3D give D83D and lower ten bits 0x200 give DE00.
      if (cp >= 0x10000) {
        cp -= 0x10000;
        out += static_cast<char16_t>(0xD800 + (cp >> 10));
        out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
      } else {
        out += static_cast<char16_t>(cp);
      }
    }
  }

  // Accepts both cases, although the writer uses lower case, so that a file edited by hand is read
  // too. The answer is -1 for any other character.
  static int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  // Keeps the first reason: later ones follow from it.
  bool Fail(std::string why) {
    if (error_.empty()) error_ = std::move(why);
    return false;
  }

 private:
  // Lets a function that returns an optional record its reason and leave in one statement.
  std::nullopt_t Failed(std::string why) {
    Fail(std::move(why));
    return std::nullopt;
  }

  std::string_view line_;
  // Stays within 0 to the line's size; every read tests it against the end before using a
  // character.
  size_t pos_ = 0;
  std::string error_;
};

// Ten digits are the most a 32-bit number needs and cannot overflow the 64-bit sum, so the range
// test can wait for the end: 4294967295 passes and 4294967296 is refused. Signs and spaces are
// refused, leading zeros are not.
std::optional<uint32_t> ParseDecimal(std::string_view text) {
  if (text.empty() || text.size() > 10) return std::nullopt;
  uint64_t number = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    number = number * 10 + static_cast<uint64_t>(c - '0');
  }
  if (number > 0xFFFFFFFFu) return std::nullopt;
  return static_cast<uint32_t>(number);
}

// The reverse of the text branch of AppendValue: two bytes per unit, low byte first, and one
// terminating NUL. "A" gives 41 00 00 00.
std::vector<BYTE> TextBytes(std::u16string_view text) {
  std::vector<BYTE> data;
  data.reserve((text.size() + 1) * 2);
  for (const char16_t c : text) {
    data.push_back(static_cast<BYTE>(c & 0xFF));
    data.push_back(static_cast<BYTE>(c >> 8));
  }
  data.push_back(0);
  data.push_back(0);
  return data;
}

// Reads the rest of a line whose first word was "value". It returns nothing on failure, with the
// reason left in the reader for Parse to report together with the line number.
std::optional<Value> ParseValue(LineReader& reader) {
  Value value;
  if (!reader.Space()) return std::nullopt;
  auto name = reader.Quoted();
  if (!name) return std::nullopt;
  if (name->size() > kMaxValueNameLength) {
    reader.Fail("a value name longer than 16383 characters");
    return std::nullopt;
  }
  if (!reader.Space()) return std::nullopt;
  value.name = std::move(*name);
  const auto kind = reader.Word();
  // The type is decided here because it governs whether the line may end right after this word.
  const bool isHex = kind.starts_with("hex(") && kind.ends_with(")");
  // Empty hex data is written without a separating space.
  if (!(isHex && reader.AtEnd()) && !reader.Space()) return std::nullopt;
  if (kind == "sz" || kind == "expand_sz") {
    auto text = reader.Quoted();
    if (!text) return std::nullopt;
    value.type = kind == "sz" ? REG_SZ : REG_EXPAND_SZ;
    value.data = TextBytes(*text);
  } else if (kind == "dword") {
    const auto number = ParseDecimal(reader.Word());
    if (!number) {
      reader.Fail("a dword that is not a decimal number of 32 bits");
      return std::nullopt;
    }
    value.type = REG_DWORD;
    value.data = {static_cast<BYTE>(*number), static_cast<BYTE>(*number >> 8),
                  static_cast<BYTE>(*number >> 16), static_cast<BYTE>(*number >> 24)};
  } else if (isHex) {
    // Cuts the number out between "hex(" and ")": "hex(3)" has 6 characters, so one is taken from
    // position 4. "hex()" leaves nothing, which ParseDecimal refuses.
    const auto type = ParseDecimal(kind.substr(4, kind.size() - 5));
    if (!type) {
      reader.Fail("a hex(type) whose type is not a decimal number of 32 bits");
      return std::nullopt;
    }
    value.type = *type;
    // Empty when the line ended after the parenthesis; the value then has no data, which is valid.
    const auto hex = reader.Word();
    // Must come before the loop, which reads two digits at a time and would run past the end of an
    // odd-length word.
    if (hex.size() % 2 != 0) {
      reader.Fail("hex data of an odd number of digits");
      return std::nullopt;
    }
    for (size_t i = 0; i < hex.size(); i += 2) {
      const int hi = LineReader::HexDigit(hex[i]);
      const int lo = LineReader::HexDigit(hex[i + 1]);
      if (hi < 0 || lo < 0) {
        reader.Fail("hex data with a character that is no hex digit");
        return std::nullopt;
      }
      value.data.push_back(static_cast<BYTE>((hi << 4) | lo));
    }
  } else {
    reader.Fail("a value type that is not sz, expand_sz, dword or hex(type)");
    return std::nullopt;
  }
  // Reached by all value types, so trailing text is refused instead of being dropped at the next
  // write.
  if (!reader.AtEnd()) {
    reader.Fail("more after the value's data");
    return std::nullopt;
  }
  return value;
}

// Where a file's text stops being a registry: the line (counted from 1; 0
// for the file as a whole) and what is wrong there.
struct ParseError {
  size_t line = 0;
  std::string what;
};

// The part of a first line that may be shown: short printable ASCII only.
bool Showable(std::string_view text) {
  if (text.empty() || text.size() > 40) return false;
  for (const char c : text)
    if (c < 0x20 || c >= 0x7F) return false;
  return true;
}

// The tree in a file's text; null, with the reason in `error`, when the text
// is not a registry.
std::unique_ptr<Node> Parse(std::string_view text, ParseError& error) {
  // Fills in the error and gives the null result, so each check can end with a single return.
  const auto fail = [&](size_t line, std::string what) -> std::unique_ptr<Node> {
    error = {line, std::move(what)};
    return nullptr;
  };
  if (text.empty())
    return fail(0, "the file is empty; a registry file starts with the line \"" +
                       std::string(kMagic) + "\"");
  // Without a newline, substr takes the whole text. That case is judged further down, once the
  // content of the line is known.
  const size_t firstEnd = text.find('\n');
  const std::string_view first = text.substr(0, firstEnd);
  // Tells apart the ways a first line can be wrong, the most specific first. The result is a
  // refusal in each case; only the message differs.
  if (first != kMagic) {
    constexpr std::string_view kFamily = "KESTROVA REGISTRY ";
    if (first.starts_with(kFamily) && Showable(first))
      return fail(1, "a registry file of another version (\"" + std::string(first) +
                         "\"); this one reads \"" + std::string(kMagic) + "\"");
    // A known first line with a carriage return passes over the version test above, since Showable
    // refuses control characters, and so gets this more helpful reason.
    if (first.size() == kMagic.size() + 1 && first.starts_with(kMagic) && first.back() == '\r')
      return fail(1, "lines that end in CR LF; a registry file's lines end in LF alone");
    if (firstEnd == std::string_view::npos && kMagic.starts_with(first))
      return fail(1, "the file ends inside its first line: it was cut short");
    return fail(1, "not a registry file: the first line is not \"" + std::string(kMagic) + "\"");
  }
  if (firstEnd == std::string_view::npos)
    return fail(1, "the file ends inside its first line: it was cut short");
  text.remove_prefix(firstEnd + 1);
  auto root = std::make_unique<Node>();
  // The key that value lines attach to. Null until the root's line has been seen, which is how the
  // checks below find keys or values that come too early.
  Node* current = nullptr;
  size_t number = 1;
  size_t endLine = 0;
  while (!text.empty()) {
    ++number;
    const size_t eol = text.find('\n');
    if (eol == std::string_view::npos)
      return fail(number, "the file ends inside this line: it was cut short");
    const auto line = text.substr(0, eol);
    text.remove_prefix(eol + 1);
    // Tested before anything else about the line, so even a blank line after "end" is refused.
    // Elsewhere blank lines are skipped.
    if (endLine != 0) return fail(number, "a line after the \"end\" line");
    if (line == "end") {
      endLine = number;
      continue;
    }
    LineReader reader(line);
    const auto word = reader.Word();
    if (word == "key") {
      std::vector<std::u16string> names;
      while (!reader.AtEnd()) {
        if (!reader.Space()) return fail(number, reader.error());
        auto name = reader.Quoted();
        if (!name) return fail(number, reader.error());
        // The check runs on the unescaped name, so a backslash written as an escape is refused as
        // well.
        if (!ValidName(*name))
          return fail(number,
                      "a key name that is empty, longer than 255 characters or holds a backslash");
        if (names.size() == kMaxDepth) return fail(number, "a key more than 512 levels deep");
        names.push_back(std::move(*name));
      }
      if (names.empty()) {
        if (current != nullptr) return fail(number, "a second root key (the bare \"key\" line)");
        current = root.get();
        continue;
      }
      if (current == nullptr)
        return fail(number, "a key before the root key (the bare \"key\" line that comes first)");
      // The parent may be anywhere above, not just on the previous key line. For "CLSID" "{...}"
      // "InprocServer32" the path looked up is the first two names, folded.
      std::vector<std::u16string> parentPath;
      for (size_t i = 0; i + 1 < names.size(); ++i) parentPath.push_back(Folded(names[i]));
      Node* parent = Find(root.get(), parentPath);
      if (parent == nullptr) return fail(number, "a key whose parent key is not listed above it");
      auto folded = Folded(names.back());
      // Names that differ only in ASCII case count as the same key here; keeping both would lose
      // one of them without notice.
      if (parent->children.contains(folded)) return fail(number, "a key listed twice");
      auto child = std::make_unique<Node>();
      child->name = std::move(names.back());
      // Taken before the child is moved into the map; the node itself does not move, so the
      // pointer stays good for the value lines that follow.
      current = child.get();
      parent->children.emplace(std::move(folded), std::move(child));
    } else if (word == "value") {
      if (current == nullptr) return fail(number, "a value without a key");
      auto value = ParseValue(reader);
      if (!value) return fail(number, reader.error());
      auto folded = Folded(value->name);
      if (current->values.contains(folded))
        return fail(number, "a value listed twice under its key");
      current->values.emplace(std::move(folded), std::move(*value));
    } else if (!line.empty()) {
      return fail(number, "a line that is neither a key nor a value");
    }
  }
  // A file cut exactly at the end of a line has only whole lines, so the missing "end" is the one
  // sign that something is lost. The line reported is the one after the last.
  if (endLine == 0)
    return fail(number + 1, "the file ends before its \"end\" line: it was cut short");
  // Guards against a file of just the first line and "end", which would otherwise pass as an empty
  // registry.
  if (current == nullptr)
    return fail(endLine, "the end of a registry without its root key (the bare \"key\" line)");
  return root;
}

// ---- Files --------------------------------------------------------------

LSTATUS StatusFromErrno(int error) {
  // Groups the errors into no room, no permission and no memory. Others, such as an I/O error,
  // become a write fault; the exact system text is kept in the noted reason.
  switch (error) {
    case ENOSPC:
    case EDQUOT:
    case EFBIG: return ERROR_DISK_FULL;
    case EACCES:
    case EPERM:
    case EROFS: return ERROR_ACCESS_DENIED;
    case ENOMEM: return ERROR_OUTOFMEMORY;
    default: return ERROR_WRITE_FAULT;
  }
}

// Owns a file descriptor and closes it on destruction; a negative number means that it owns none.
// It cannot be copied, since two owners would close the same number twice.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Gives the descriptor up, so that the caller can close it and see the result without the
  // destructor closing it again.
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// "/a/b" gives "/a", "/b" gives "/", and a bare "b" gives ".", so the result can be opened as a
// folder in each case.
std::string Folder(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Makes the folder and the parents it lacks, with access for the owner alone. An existing folder
// is left as it is, with its own permissions.
LSTATUS MakeFolders(const std::string& folder) {
  struct stat st {};
  if (::stat(folder.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return ERROR_SUCCESS;
    Note(folder + ": not a folder, so the registry file cannot be made in it");
    return ERROR_ACCESS_DENIED;
  }
  // Stops at each slash and at the end: "/a/b" makes "/a" and then "/a/b". Starting at 1 passes
  // over the slash of an absolute path, where the part would be empty.
  for (size_t pos = 1; pos <= folder.size(); ++pos) {
    if (pos != folder.size() && folder[pos] != '/') continue;
    const std::string part = folder.substr(0, pos);
    // A part that exists is the normal case for the upper levels, and another process may make one
    // at the same moment.
    if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) {
      // Saved at once, because building the message may itself change errno.
      const int error = errno;
      Note(part + ": the registry's folder cannot be made: " + ErrnoText(error));
      return StatusFromErrno(error);
    }
  }
  return ERROR_SUCCESS;
}

// Loops because write may take fewer bytes than it was given. On failure errno holds the reason,
// which ReplaceFile reads.
bool WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) {
      // A write that takes nothing sets no errno, so one is supplied; without it ReplaceFile could
      // see a leftover value or zero and take the failure for success.
      errno = ENOSPC;
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// The file the registry at `path` really is: the end of its chain of
// symbolic links, which is read, locked and replaced, so that the links stay
// links. A path whose folder part is no folder names no file (a read finds
// an empty registry, a change fails on making the folder).
LSTATUS ResolveTarget(const std::string& path, std::string& target) {
  kp::FinalTarget final;
  const int error = kp::ResolveLinks(path, final);
  // Not treated as an error here, so that OpenForChange and Refresh decide for themselves what a
  // missing folder means.
  if (error == ENOTDIR) {
    target = path;
    return ERROR_SUCCESS;
  }
  if (error != 0) {
    Note(path + ": its symbolic links cannot be followed: " + ErrnoText(error));
    return ERROR_ACCESS_DENIED;
  }
  target = std::move(final.path);
  return ERROR_SUCCESS;
}

// Replaces the file by one holding `text`, or leaves it as it was.
LSTATUS ReplaceFile(const std::string& path, std::string_view text) {
  // Placed beside the target because rename cannot cross file systems. The six X characters are
  // replaced by mkostemp, and RemoveOrphanedTemporaries relies on this exact pattern.
  std::string temp = path + ".tmp.XXXXXX";
  Fd fd(::mkostemp(temp.data(), O_CLOEXEC));
  if (fd.get() < 0) {
    const int error = errno;
    Note(path + ": cannot be written: " + ErrnoText(error));
    return StatusFromErrno(error);
  }
  // Each step runs only if those before it succeeded, and the first failure is kept, so unlink
  // cannot overwrite the reason that is reported.
  int error = 0;
  // The data must be on disk before the rename: otherwise a power cut could leave the new name on
  // a file whose content was never written.
  if (!WriteAll(fd.get(), text) || ::fsync(fd.get()) != 0) error = errno;
  // Closing can report a delayed write error, so its result counts too.
  if (error == 0 && ::close(fd.release()) != 0) error = errno;
  if (error == 0 && ::rename(temp.c_str(), path.c_str()) != 0) error = errno;
  if (error != 0) {
    ::unlink(temp.c_str());
    Note(path + ": cannot be written: " + ErrnoText(error));
    return StatusFromErrno(error);
  }
  // The rename is what a reader sees; syncing the folder makes it survive a
  // power cut. A file system that cannot sync a folder still has the file.
  Fd folder(::open(Folder(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder.get() >= 0) ::fsync(folder.get());
  return ERROR_SUCCESS;
}

// Temporary files left by a writer that died before its rename. Only a
// writer holding the exclusive lock makes one, so under that lock any that
// exist are orphans.
void RemoveOrphanedTemporaries(const std::string& path) {
  const std::string folder = Folder(path);
  const size_t slash = path.rfind('/');
  // For "/x/registry" this is "registry.tmp.". The lock file "registry.lock" does not match, so it
  // is not removed.
  const std::string prefix = (slash == std::string::npos ? path : path.substr(slash + 1)) + ".tmp.";
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    // The length test asks for exactly the six characters that mkostemp fills in, which spares
    // files that merely begin the same way.
    if (name.starts_with(prefix) && name.size() == prefix.size() + 6)
      ::unlinkat(::dirfd(dir), entry->d_name, 0);
  }
  ::closedir(dir);
}

// What stat tells about a file, kept so that Refresh can skip reading one that has not changed. A
// replacement by rename shows in the inode, an edit in place in the size or the times.
struct FileIdentity {
  // False, with the other fields zero, stands for a missing file. Two missing files compare equal,
  // so an absent registry is not loaded again on each call.
  bool exists = false;
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  int64_t mtimeSec = 0, mtimeNsec = 0, ctimeSec = 0, ctimeNsec = 0;
  bool operator==(const FileIdentity&) const = default;
};

FileIdentity IdentityOf(const struct stat& st) {
  return {true,
          st.st_dev,
          st.st_ino,
          st.st_size,
          st.st_mtim.tv_sec,
          st.st_mtim.tv_nsec,
          st.st_ctim.tv_sec,
          st.st_ctim.tv_nsec};
}

// The first variable that is set and not empty decides. It is evaluated on each call, so a change
// of the environment takes effect at the next registry call unless a path was set by
// KpSetRegistryPath.
std::string DefaultPath() {
  const char* explicitPath = std::getenv("KESTROVA_REGISTRY");
  if (explicitPath != nullptr && *explicitPath != '\0') return explicitPath;
  const char* data = std::getenv("XDG_DATA_HOME");
  if (data != nullptr && *data != '\0') return std::string(data) + "/kestrova/registry";
  const char* home = std::getenv("HOME");
  if (home != nullptr && *home != '\0')
    return std::string(home) + "/.local/share/kestrova/registry";
  // An empty result means that there is nowhere to keep a registry; the callers answer it with
  // NoPath.
  return {};
}

// An flock held for the life of the object; holds nothing when the lock file
// cannot be had (a reader then still sees a whole file, thanks to rename).
class FileLock {
 public:
  // The lock is on a file of its own because the registry file is replaced by rename: a lock on
  // the old file would not hold off a process that opens the new one.
  FileLock(const std::string& path, bool exclusive) {
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    // Falls back to read-only, since flock needs no write access. This serves a lock file that the
    // user may read but not write or create.
    if (fd_ < 0) fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) {
      error_ = errno;
      return;
    }
    int rc;
    // flock waits without a time limit, and a signal may interrupt the wait; it is then simply
    // started again.
    do {
      rc = ::flock(fd_, exclusive ? LOCK_EX : LOCK_SH);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
      error_ = errno;
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~FileLock() {
    if (fd_ >= 0) ::close(fd_);  // closing releases the lock
  }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  bool held() const { return fd_ >= 0; }
  int error() const { return error_; }

 private:
  int fd_ = -1;
  int error_ = 0;
};

// ---- The store ----------------------------------------------------------

// Wakes the threads waiting for a transaction to end, on every way out of
// the call that ends it (the mutex is still held, so none runs before then).
class WakeOnExit {
 public:
  explicit WakeOnExit(std::condition_variable& idle) : idle_(idle) {}
  ~WakeOnExit() { idle_.notify_all(); }
  WakeOnExit(const WakeOnExit&) = delete;
  WakeOnExit& operator=(const WakeOnExit&) = delete;

 private:
  std::condition_variable& idle_;
};

// The single holder of the tree, the open handles and the transaction. The mutex guards them
// between threads, and the lock file orders processes. Public methods take the mutex themselves;
// private ones that touch the shared state expect it to be held, and it is not taken twice.
class Store {
 public:
  static Store& Get() {
    static Store* store = new Store;  // never destroyed: handles may outlive main
    return *store;
  }

  void SetPath(const char* path) {
    kp::MutexLock lock(mutex_);
    WaitForOtherTransactions(lock);
    // Null returns to the path from the environment. A string given here takes precedence over the
    // environment, even when it is empty.
    override_ = path == nullptr ? std::nullopt : std::optional<std::string>(path);
    if (OwnsTransaction())
      transaction_->pathChanged = true;  // the open copy stays the old file's
    else
      loaded_ = false;
  }

  std::string Path() {
    kp::MutexLock lock(mutex_);
    return CurrentPath();
  }

  // The root's handle is a constant and is not in the set, so it is tested first. Other handles
  // are looked up by address before they are dereferenced, so a closed or made-up one is refused
  // without touching its memory.
  std::optional<std::vector<std::u16string>> PathOf(HKEY key) REQUIRES(mutex_) {
    if (key == HKEY_CLASSES_ROOT) return std::vector<std::u16string>{};
    if (!handles_.contains(key)) return std::nullopt;
    return key->path;
  }

  HKEY NewHandle(std::vector<std::u16string> path) {
    kp::MutexLock lock(mutex_);
    auto handle = std::make_unique<KpRegistryKey>();
    handle->path = std::move(path);
    // Inserted while the unique_ptr still owns the handle: if the insert throws, the handle is
    // freed and not leaked.
    handles_.insert(handle.get());
    return handle.release();
  }

  LSTATUS Close(HKEY key) {
    kp::MutexLock lock(mutex_);
    // Closing the root does nothing and succeeds, and it can be repeated.
    if (key == HKEY_CLASSES_ROOT) return ERROR_SUCCESS;
    auto it = handles_.find(key);
    if (it == handles_.end()) return ERROR_INVALID_HANDLE;
    // Leaves the set before it is deleted, so that a second close of the same handle answers
    // ERROR_INVALID_HANDLE, as long as its address has not been given to a new one.
    handles_.erase(it);
    delete key;
    return ERROR_SUCCESS;
  }

  // Runs `read(root, base)` on the current registry, base being hKey's node.
  // Inside this thread's transaction that is the transaction's copy.
  template <typename F>
  LSTATUS Read(HKEY hKey, F&& read) {
    kp::MutexLock lock(mutex_);
    // Comes before the handle is looked up, because waiting lets go of the mutex and another
    // thread may close the handle meanwhile.
    WaitForOtherTransactions(lock);
    const auto base = PathOf(hKey);
    if (!base) return ERROR_INVALID_HANDLE;
    // Inside a transaction the file is already locked and the copy may be ahead of it; a refresh
    // here could throw away changes not yet written.
    if (!OwnsTransaction()) {
      const std::string path = CurrentPath();
      if (path.empty()) return NoPath();
      std::string target;
      if (const LSTATUS status = ResolveTarget(path, target); status != ERROR_SUCCESS)
        return status;
      // A shared lock, whose success is not checked: a reader goes on without it. It is released
      // when this block ends, as the lambda needs only the tree in memory.
      FileLock fileLock(target + ".lock", false);
      if (const LSTATUS status = Refresh(path); status != ERROR_SUCCESS) return status;
    }
    Node* node = Find(root_.get(), *base);
    // The handle is valid but its key is gone, deleted through another handle or by another
    // process since it was opened.
    if (node == nullptr) return ERROR_KEY_DELETED;
    return read(*base, node);
  }

  // Runs `change(base path, base node, changed, root)`; writes the file when
  // the change says it changed something and succeeded. Inside this thread's
  // transaction it changes the transaction's copy and writes nothing.
  template <typename F>
  LSTATUS Change(HKEY hKey, F&& change) {
    // The lambda must set `changed` when it alters the tree, and must do its checks before
    // altering anything: when it answers an error, no write follows and the tree is not read
    // again.
    kp::MutexLock lock(mutex_);
    WaitForOtherTransactions(lock);
    const auto base = PathOf(hKey);
    if (!base) return ERROR_INVALID_HANDLE;
    if (OwnsTransaction()) {
      Node* node = Find(root_.get(), *base);
      if (node == nullptr) return ERROR_KEY_DELETED;
      bool changed = false;
      LSTATUS status;
      try {
        status = change(*base, node, changed, root_.get());
      } catch (...) {
        transaction_->doomed = true;  // the copy may be half changed
        throw;
      }
      // Only noted here; the one write for the whole transaction is made by the outermost Commit.
      if (status == ERROR_SUCCESS && changed) transaction_->dirty = true;
      return status;
    }
    // Lives to the end of the call, so the exclusive lock covers reading, changing and writing.
    // Without that, two processes could start from the same state and one would undo the other's
    // change.
    Opened opened;
    if (const LSTATUS status = OpenForChange(opened); status != ERROR_SUCCESS) return status;
    Node* node = Find(root_.get(), *base);
    if (node == nullptr) return ERROR_KEY_DELETED;
    bool changed = false;
    LSTATUS status;
    try {
      status = change(*base, node, changed, root_.get());
    } catch (...) {
      loaded_ = false;  // the tree may be half changed: read it again
      throw;
    }
    // Nothing is written when nothing changed, so setting a value to what it already is leaves the
    // file and its times alone.
    if (status != ERROR_SUCCESS || !changed) return status;
    return Write(opened);
  }

  LSTATUS Begin() {
    kp::MutexLock lock(mutex_);
    WaitForOtherTransactions(lock);
    if (OwnsTransaction()) {
      // A nested Begin joins the open transaction; each one needs its own Commit or Rollback.
      ++transaction_->depth;
      return ERROR_SUCCESS;
    }
    auto opened = std::make_unique<Transaction>();
    // The transaction becomes visible only after the file is open and locked. On failure it is
    // dropped here, its lock with it, and no thread is left waiting.
    if (const LSTATUS status = OpenForChange(opened->file); status != ERROR_SUCCESS) return status;
    opened->owner = std::this_thread::get_id();
    transaction_ = std::move(opened);
    return ERROR_SUCCESS;
  }

  LSTATUS Commit() {
    kp::MutexLock lock(mutex_);
    if (!OwnsTransaction()) return ERROR_TRANSACTION_NOT_ACTIVE;
    // Inner commits just count down. With Begin called twice, the first Commit takes the depth
    // from 2 to 1 and writes nothing; the second reaches 0 and goes on.
    if (--transaction_->depth > 0) return ERROR_SUCCESS;
    WakeOnExit wake(idle_);
    // Released with `ending`, before the mutex: a thread woken here finds
    // the file's lock free.
    const std::unique_ptr<Transaction> ending = std::move(transaction_);
    // Set before the write, which does not set it back, so the next call loads the file at the new
    // path. The write itself still goes to the file the transaction was opened on.
    if (ending->pathChanged) loaded_ = false;
    if (ending->doomed) {
      // The changes made in memory are thrown away by reading the file again at the next call; the
      // file was not touched.
      loaded_ = false;
      return ERROR_TRANSACTION_ALREADY_ABORTED;
    }
    if (!ending->dirty) return ERROR_SUCCESS;
    return Write(ending->file);
  }

  LSTATUS Rollback() {
    kp::MutexLock lock(mutex_);
    if (!OwnsTransaction()) return ERROR_TRANSACTION_NOT_ACTIVE;
    // An inner rollback cannot undo just its own part, as there is a single copy. It marks the
    // whole transaction instead, and the outermost Commit then answers
    // ERROR_TRANSACTION_ALREADY_ABORTED.
    if (transaction_->depth > 1) {
      --transaction_->depth;
      transaction_->doomed = true;
      return ERROR_SUCCESS;
    }
    WakeOnExit wake(idle_);
    const std::unique_ptr<Transaction> ending = std::move(transaction_);
    // The file is as it was: the next call reads it again.
    if (ending->dirty || ending->doomed || ending->pathChanged) loaded_ = false;
    return ERROR_SUCCESS;
  }

 private:
  // A registry file open for a change: its name, the file its links lead
  // to, and the exclusive lock on that file.
  struct Opened {
    std::string path;
    std::string target;
    // Optional because the name of the lock file is known only after the links have been followed;
    // emplace then builds the lock in place, since FileLock cannot be copied.
    std::optional<FileLock> lock;
  };

  struct Transaction {
    // Transactions belong to a thread: calls from this one work on the copy, and calls from others
    // that need the tree wait.
    std::thread::id owner;
    // The number of Begin calls not yet ended, starting at 1 for the one that opened the
    // transaction.
    int depth = 1;
    bool dirty = false;        // the copy differs from the file
    bool doomed = false;       // rolled back inside, or half changed
    bool pathChanged = false;  // KpSetRegistryPath was called inside
    Opened file;
  };

  std::string CurrentPath() const REQUIRES(mutex_) {
    return override_ ? *override_ : DefaultPath();
  }

  static LSTATUS NoPath() {
    Note("no registry file: neither KESTROVA_REGISTRY, XDG_DATA_HOME nor HOME is set");
    return ERROR_ACCESS_DENIED;
  }

  bool OwnsTransaction() const REQUIRES(mutex_) {
    return transaction_ != nullptr && transaction_->owner == std::this_thread::get_id();
  }

  // Another thread's transaction holds the registry until it ends.
  void WaitForOtherTransactions(kp::MutexLock& lock) REQUIRES(mutex_) {
    // A loop, since a wait may end without cause and another thread may begin its own transaction
    // first. The mutex is free during the wait, so anything read from the store before this call
    // may be out of date after it.
    while (transaction_ != nullptr && transaction_->owner != std::this_thread::get_id())
      idle_.wait(lock.Native());
  }

  // Takes the exclusive lock on the registry's file, brings root_ up to date
  // with it and clears what a dead writer left.
  LSTATUS OpenForChange(Opened& opened) REQUIRES(mutex_) {
    opened.path = CurrentPath();
    if (opened.path.empty()) return NoPath();
    // Must precede the lock, whose file lies in the registry's folder when no link leads
    // elsewhere.
    if (const LSTATUS status = MakeFolders(Folder(opened.path)); status != ERROR_SUCCESS)
      return status;
    if (const LSTATUS status = ResolveTarget(opened.path, opened.target); status != ERROR_SUCCESS)
      return status;
    const std::string lockPath = opened.target + ".lock";
    opened.lock.emplace(lockPath, true);
    // Stricter than for a read: changing the file without the lock could lose another process's
    // change.
    if (!opened.lock->held()) {
      Note(lockPath +
           ": the registry's lock file cannot be locked: " + ErrnoText(opened.lock->error()));
      return ERROR_ACCESS_DENIED;
    }
    // Must come after the lock is held, so that no other writer can replace the file between
    // reading and writing. A file that is no registry ends the call here with ERROR_BADDB, so it
    // is not overwritten.
    if (const LSTATUS status = Refresh(opened.path); status != ERROR_SUCCESS) return status;
    RemoveOrphanedTemporaries(opened.target);
    return ERROR_SUCCESS;
  }

  // Replaces the opened file by root_.
  LSTATUS Write(const Opened& opened) REQUIRES(mutex_) {
    // Needs the exclusive lock in `opened`. On every failure the tree in memory is marked stale,
    // as it holds a change that the file does not.
    LSTATUS status;
    try {
      status = ReplaceFile(opened.target, Serialize(*root_));
    } catch (...) {
      loaded_ = false;
      throw;
    }
    if (status != ERROR_SUCCESS) {
      loaded_ = false;  // the file still holds the old registry
      return status;
    }
    // Records the new file's identity so that the next call does not read back what was just
    // written. If it cannot be had, a fresh read settles the matter.
    struct stat st {};
    if (::stat(opened.path.c_str(), &st) == 0)
      identity_ = IdentityOf(st);
    else
      loaded_ = false;
    return ERROR_SUCCESS;
  }

  // Refuses a file that is no registry, with the reason noted.
  LSTATUS Bad(const std::string& path) REQUIRES(mutex_) {
    Note(badLine_ == 0 ? path + ": " + badReason_
                       : path + ":" + std::to_string(badLine_) + ": " + badReason_);
    return ERROR_BADDB;
  }

  LSTATUS Unreadable(const std::string& path, int error) {
    Note(path + ": the registry file cannot be read: " + ErrnoText(error));
    return error == ENOMEM ? ERROR_OUTOFMEMORY : ERROR_ACCESS_DENIED;
  }

  // Brings root_ up to date with the file; ERROR_BADDB when it is no registry.
  LSTATUS Refresh(const std::string& path) REQUIRES(mutex_) {
    struct stat st {};
    FileIdentity identity;
    // A missing file or folder leaves the identity empty, which is loaded as an empty registry.
    // Other errors are reported, since taking an unreadable file for an empty one would let the
    // next change replace its content.
    if (::stat(path.c_str(), &st) == 0) {
      identity = IdentityOf(st);
    } else if (errno != ENOENT && errno != ENOTDIR) {
      return Unreadable(path, errno);
    }
    // The path is compared as well, because the registry may have been switched. A bad file is
    // remembered like a good one: its reason is noted again without parsing it a second time.
    if (loaded_ && loadedPath_ == path && identity == identity_)
      return bad_ ? Bad(path) : ERROR_SUCCESS;
    // Stays false on the early returns below, so a file that could not be read is tried again at
    // the next call.
    loaded_ = false;
    root_ = std::make_unique<Node>();
    bad_ = false;
    // O_NONBLOCK: a FIFO in the file's place must not stall the caller.
    Fd fd(identity.exists ? ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK) : -1);
    if (identity.exists && fd.get() < 0) {
      if (errno != ENOENT) return Unreadable(path, errno);
      identity = FileIdentity{};  // removed since the stat: empty, as when missing
    }
    if (identity.exists) {
      // Asked again of the open file, since the name may have been given to another file after the
      // first stat. The identity kept is that of the file actually read.
      if (::fstat(fd.get(), &st) != 0) return Unreadable(path, errno);
      identity = IdentityOf(st);
      if (!S_ISREG(st.st_mode)) {
        MarkBad(0, "not a regular file, so not a registry");
      } else if (st.st_size > kMaxFileSize) {
        MarkBad(0, "larger than 256 MiB, too large for a registry");
      } else {
        std::string text(static_cast<size_t>(st.st_size), '\0');
        // Reads up to the size seen by fstat, over as many reads as it takes. If the file has
        // become shorter, the text is cut to what arrived and Parse judges it.
        size_t got = 0;
        while (got < text.size()) {
          const ssize_t n = ::read(fd.get(), text.data() + got, text.size() - got);
          if (n < 0 && errno == EINTR) continue;
          if (n < 0) return Unreadable(path, errno);
          if (n == 0) break;
          got += static_cast<size_t>(n);
        }
        text.resize(got);
        ParseError error;
        if (auto parsed = Parse(text, error))
          root_ = std::move(parsed);
        else
          MarkBad(error.line, std::move(error.what));
      }
    }
    // Reached for good, missing and bad files alike; the outcome is kept until the file or the
    // path changes.
    identity_ = identity;
    loadedPath_ = path;
    loaded_ = true;
    return bad_ ? Bad(path) : ERROR_SUCCESS;
  }

  void MarkBad(size_t line, std::string why) REQUIRES(mutex_) {
    bad_ = true;
    badLine_ = line;
    badReason_ = std::move(why);
  }

  kp::Mutex mutex_{kp::kRegistryLockLevel};
  // Signalled when a transaction ends.
  std::condition_variable idle_;
  // Not set means that the path comes from the environment.
  std::optional<std::string> override_ GUARDED_BY(mutex_);
  // The open handles. The store owns them although it keeps raw pointers: Close deletes what it
  // takes out.
  std::set<HKEY> handles_ GUARDED_BY(mutex_);
  // Not null once built, so Serialize and Find can use it unchecked. It matches the file only when
  // loaded_ is true and no transaction has changed it.
  std::unique_ptr<Node> root_ GUARDED_BY(mutex_) = std::make_unique<Node>();
  bool loaded_ GUARDED_BY(mutex_) = false;
  bool bad_ GUARDED_BY(mutex_) = false;
  size_t badLine_ GUARDED_BY(mutex_) = 0;
  std::string badReason_ GUARDED_BY(mutex_);
  // The path before links are followed, which is also the one Refresh compares and opens.
  std::string loadedPath_ GUARDED_BY(mutex_);
  FileIdentity identity_ GUARDED_BY(mutex_);
  std::unique_ptr<Transaction> transaction_ GUARDED_BY(mutex_);
};

// Must be called from a catch block: the bare throw raises the current exception again to sort it
// by type, and outside a handler it would end the program.
LSTATUS StatusFromCaughtException() noexcept {
  try {
    throw;
  } catch (const std::bad_alloc&) {
    return ERROR_OUTOFMEMORY;
  } catch (...) {
    return ERROR_INVALID_PARAMETER;
  }
}

// Runs a registry call's body: no exception leaves it, and the reason of an
// earlier failure is forgotten first.
template <typename F>
LSTATUS Guarded(F&& body) noexcept {
  try {
    // Inside the try and before the body, so that a reason read after this call belongs to it.
    lastError.clear();
    return body();
  } catch (...) {
    return StatusFromCaughtException();
  }
}

// Copies a name into a caller's buffer of *cch characters.
LSTATUS CopyName(std::u16string_view name, LPOLESTR buffer, DWORD* cch) {
  // The count passed in includes room for the NUL, while the one passed back does not: "CLSID"
  // needs a count of 6 and answers 5. Too small a buffer is left untouched, and a caller that
  // tries again must add one.
  if (name.size() + 1 > *cch) {
    *cch = static_cast<DWORD>(name.size());
    return ERROR_MORE_DATA;
  }
  std::copy(name.begin(), name.end(), buffer);
  buffer[name.size()] = u'\0';
  *cch = static_cast<DWORD>(name.size());
  return ERROR_SUCCESS;
}

}  // namespace

void KpSetRegistryPath(const char* path) {
  try {
    // There is no status to return, so an exception, such as running out of memory, leaves quietly
    // and the path may be unchanged.
    Store::Get().SetPath(path);
  } catch (...) {
  }
}

std::string KpRegistryPath() {
  try {
    return Store::Get().Path();
  } catch (...) {
    return {};
  }
}

LSTATUS KpRegistryBeginTransaction() {
  return Guarded([] { return Store::Get().Begin(); });
}

LSTATUS KpRegistryCommitTransaction() {
  return Guarded([] { return Store::Get().Commit(); });
}

LSTATUS KpRegistryRollbackTransaction() {
  // Called on the way out of a failed operation: the failure's reason stays.
  try {
    return Store::Get().Rollback();
  } catch (...) {
    return StatusFromCaughtException();
  }
}

// Empty when the last failure had no reason from the file. The pointer is into this thread's own
// string and is good until its next registry call that clears or replaces the reason.
const char* KpLastRegistryError() { return lastError.c_str(); }

// Opens the key at a subkey path and makes the levels that are missing. The result is null on
// failure, and an empty path gives a second handle to the same key.
LSTATUS RegCreateKeyExW(HKEY hKey, LPCOLESTR lpSubKey, DWORD, LPOLESTR, DWORD, REGSAM, const void*,
                        PHKEY phkResult, DWORD* lpdwDisposition) {
  if (phkResult == nullptr) return ERROR_INVALID_PARAMETER;
  *phkResult = nullptr;
  return Guarded([&]() -> LSTATUS {
    const auto names = SplitPath(View(lpSubKey));
    if (!names) return ERROR_INVALID_PARAMETER;
    auto& store = Store::Get();
    DWORD disposition = REG_OPENED_EXISTING_KEY;
    std::vector<std::u16string> resultPath;
    const LSTATUS status = store.Change(
        hKey,
        [&](const std::vector<std::u16string>& base, Node* node, bool& changed, Node*) -> LSTATUS {
          // SplitPath limits the subkey path alone; here the base counts too. A base 500 levels
          // deep with 20 more names comes to 520 and is refused before anything is made.
          if (base.size() + names->size() > kMaxDepth) return ERROR_INVALID_PARAMETER;
          resultPath = base;
          resultPath.reserve(base.size() + names->size());
          for (const auto name : *names) {
            auto folded = Folded(name);
            auto it = node->children.find(folded);
            if (it == node->children.end()) {
              auto child = std::make_unique<Node>();
              // The spelling of whoever creates the key is kept; opening it later in another case
              // does not change it.
              child->name = std::u16string(name);
              it = node->children.emplace(folded, std::move(child)).first;
              changed = true;
              disposition = REG_CREATED_NEW_KEY;
            } else {
              // Set at each level, so the last name decides: for "A\B" with only A present, A
              // gives opened and B then gives created.
              disposition = REG_OPENED_EXISTING_KEY;
            }
            node = it->second.get();
            resultPath.push_back(std::move(folded));
          }
          return ERROR_SUCCESS;
        });
    // Any missing levels have been made by now, and written unless a transaction is open. The
    // handle comes afterwards because NewHandle takes the mutex that Change has just released.
    if (status != ERROR_SUCCESS) return status;
    *phkResult = store.NewHandle(std::move(resultPath));
    if (lpdwDisposition != nullptr) *lpdwDisposition = disposition;
    return ERROR_SUCCESS;
  });
}

// Works like RegCreateKeyExW but as a read: a missing level answers ERROR_FILE_NOT_FOUND and
// nothing is made.
LSTATUS RegOpenKeyExW(HKEY hKey, LPCOLESTR lpSubKey, DWORD, REGSAM, PHKEY phkResult) {
  if (phkResult == nullptr) return ERROR_INVALID_PARAMETER;
  *phkResult = nullptr;
  return Guarded([&]() -> LSTATUS {
    const auto names = SplitPath(View(lpSubKey));
    if (!names) return ERROR_INVALID_PARAMETER;
    auto& store = Store::Get();
    std::vector<std::u16string> resultPath;
    const LSTATUS status =
        store.Read(hKey, [&](const std::vector<std::u16string>& base, Node* node) -> LSTATUS {
          if (FindRelative(node, *names) == nullptr) return ERROR_FILE_NOT_FOUND;
          resultPath = base;
          // The names are stored folded because Find compares handle paths with the map keys as
          // they are.
          for (const auto name : *names) resultPath.push_back(Folded(name));
          return ERROR_SUCCESS;
        });
    if (status != ERROR_SUCCESS) return status;
    *phkResult = store.NewHandle(std::move(resultPath));
    return ERROR_SUCCESS;
  });
}

LSTATUS RegCloseKey(HKEY hKey) {
  // Called on the way out of a failed operation: the failure's reason stays.
  try {
    return Store::Get().Close(hKey);
  } catch (...) {
    return StatusFromCaughtException();
  }
}

// Adds a value or replaces the one whose name matches without regard to ASCII case. A null or
// empty name is the key's default value.
LSTATUS RegSetValueExW(HKEY hKey, LPCOLESTR lpValueName, DWORD, DWORD dwType, const BYTE* lpData,
                       DWORD cbData) {
  return Guarded([&]() -> LSTATUS {
    const auto name = View(lpValueName);
    if (name.size() > kMaxValueNameLength) return ERROR_INVALID_PARAMETER;
    if (lpData == nullptr && cbData != 0) return ERROR_INVALID_PARAMETER;
    if (dwType == REG_DWORD && cbData != 4) return ERROR_INVALID_PARAMETER;
    // Copied before the store is entered, and built empty from a null pointer, which the check
    // above allows only with a size of zero.
    std::vector<BYTE> data(lpData, lpData + (lpData == nullptr ? 0 : cbData));
    return Store::Get().Change(
        hKey, [&](const auto&, Node* node, bool& changed, Node* root) -> LSTATUS {
          auto folded = Folded(name);
          auto it = node->values.find(folded);
          // An identical value needs no write. The name's spelling is part of the comparison, so
          // setting "count" over "Count" does replace it and stores the new spelling.
          if (it != node->values.end() && it->second.type == dwType && it->second.data == data &&
              it->second.name == name)
            return ERROR_SUCCESS;
          node->values.insert_or_assign(std::move(folded),
                                        Value{std::u16string(name), dwType, std::move(data)});
          changed = true;
          return ERROR_SUCCESS;
        });
  });
}

// With no data buffer it answers the type and the size, so a caller can ask first and allocate
// then. The bytes are given as stored, with no terminator added to text.
LSTATUS RegQueryValueExW(HKEY hKey, LPCOLESTR lpValueName, DWORD*, DWORD* lpType, BYTE* lpData,
                         DWORD* lpcbData) {
  if (lpData != nullptr && lpcbData == nullptr) return ERROR_INVALID_PARAMETER;
  return Guarded([&]() -> LSTATUS {
    const auto folded = Folded(View(lpValueName));
    return Store::Get().Read(hKey, [&](const auto&, Node* node) -> LSTATUS {
      auto it = node->values.find(folded);
      if (it == node->values.end()) return ERROR_FILE_NOT_FOUND;
      const auto& value = it->second;
      const auto size = static_cast<DWORD>(value.data.size());
      if (lpType != nullptr) *lpType = value.type;
      // The size needed replaces the caller's size and no data is copied. The type has been set
      // already, so it is good on this path too.
      if (lpData != nullptr && *lpcbData < size) {
        *lpcbData = size;
        return ERROR_MORE_DATA;
      }
      if (lpData != nullptr) std::copy(value.data.begin(), value.data.end(), lpData);
      if (lpcbData != nullptr) *lpcbData = size;
      return ERROR_SUCCESS;
    });
  });
}

LSTATUS RegDeleteValueW(HKEY hKey, LPCOLESTR lpValueName) {
  return Guarded([&]() -> LSTATUS {
    const auto folded = Folded(View(lpValueName));
    return Store::Get().Change(hKey,
                               [&](const auto&, Node* node, bool& changed, Node* root) -> LSTATUS {
                                 // A value that does not exist is an error, and `changed` stays
                                 // false, so nothing is written.
                                 if (node->values.erase(folded) == 0) return ERROR_FILE_NOT_FOUND;
                                 changed = true;
                                 return ERROR_SUCCESS;
                               });
  });
}

namespace {

// Finds the parent of the key a subkey path names (the path has at least one
// name) and that key's folded name.
LSTATUS FindParent(Node* base, const std::vector<std::u16string_view>& names, Node** parent,
                   std::u16string* folded) {
  // All names but the last; for a single name the list is empty and FindRelative answers the base
  // itself.
  std::vector<std::u16string_view> parentNames(names.begin(), names.end() - 1);
  *parent = FindRelative(base, parentNames);
  if (*parent == nullptr) return ERROR_FILE_NOT_FOUND;
  *folded = Folded(names.back());
  if (!(*parent)->children.contains(*folded)) return ERROR_FILE_NOT_FOUND;
  return ERROR_SUCCESS;
}

}  // namespace

// Deletes one key together with its values, but refuses it while it has subkeys; RegDeleteTreeW is
// the one that takes a whole subtree.
LSTATUS RegDeleteKeyW(HKEY hKey, LPCOLESTR lpSubKey) {
  if (lpSubKey == nullptr) return ERROR_INVALID_PARAMETER;
  return Guarded([&]() -> LSTATUS {
    const auto names = SplitPath(View(lpSubKey));
    if (!names) return ERROR_INVALID_PARAMETER;
    return Store::Get().Change(
        hKey,
        [&](const std::vector<std::u16string>& base, Node* node, bool& changed,
            Node* root) -> LSTATUS {
          Node* parent = nullptr;
          std::u16string folded;
          if (names->empty()) {
            // The key itself: found through its parent.
            if (base.empty()) return ERROR_ACCESS_DENIED;  // the root stays
            // A node has no link to its parent, so the handle's path without its last name is
            // followed from the root. It must exist, since Change has just found the key below it.
            parent = Find(root, {base.begin(), base.end() - 1});
            folded = base.back();
          } else if (const LSTATUS status = FindParent(node, *names, &parent, &folded);
                     status != ERROR_SUCCESS) {
            return status;
          }
          auto it = parent->children.find(folded);
          // The lookup cannot fail here: FindParent checked the name, and for the handle's own key
          // Change found it by the same path.
          if (!it->second->children.empty()) return ERROR_ACCESS_DENIED;
          parent->children.erase(it);
          changed = true;
          return ERROR_SUCCESS;
        });
  });
}

// Deletes the named key with everything below it. Unlike RegDeleteKeyW it accepts a null subkey,
// which means the contents of the handle's own key.
LSTATUS RegDeleteTreeW(HKEY hKey, LPCOLESTR lpSubKey) {
  return Guarded([&]() -> LSTATUS {
    const auto names = SplitPath(View(lpSubKey));
    if (!names) return ERROR_INVALID_PARAMETER;
    return Store::Get().Change(
        hKey, [&](const auto&, Node* node, bool& changed, Node* root) -> LSTATUS {
          if (names->empty()) {
            // The key itself stays, even when it is the root. Emptying a key that is already empty
            // counts as no change.
            changed = !node->children.empty() || !node->values.empty();
            node->children.clear();
            node->values.clear();
            return ERROR_SUCCESS;
          }
          Node* parent = nullptr;
          std::u16string folded;
          if (const LSTATUS status = FindParent(node, *names, &parent, &folded);
              status != ERROR_SUCCESS)
            return status;
          parent->children.erase(folded);
          changed = true;
          return ERROR_SUCCESS;
        });
  });
}

// Gives the subkey at a position in the sorted order of folded names. Each call looks at the tree
// afresh, so deleting a subkey moves the later ones down: a caller that deletes while it
// enumerates should keep asking for index 0.
LSTATUS RegEnumKeyExW(HKEY hKey, DWORD dwIndex, LPOLESTR lpName, DWORD* lpcchName, DWORD*,
                      LPOLESTR lpClass, DWORD* lpcchClass, FILETIME* lpftLastWriteTime) {
  if (lpName == nullptr || lpcchName == nullptr) return ERROR_INVALID_PARAMETER;
  return Guarded([&]() -> LSTATUS {
    return Store::Get().Read(hKey, [&](const auto&, Node* node) -> LSTATUS {
      if (dwIndex >= node->children.size()) return ERROR_NO_MORE_ITEMS;
      // The map has no index, so this steps through it from the start; going through n subkeys
      // takes on the order of n squared steps.
      const auto& child = *std::next(node->children.begin(), dwIndex)->second;
      if (const LSTATUS status = CopyName(child.name, lpName, lpcchName); status != ERROR_SUCCESS)
        return status;
      if (lpClass != nullptr && lpcchClass != nullptr && *lpcchClass > 0) *lpClass = u'\0';
      if (lpcchClass != nullptr) *lpcchClass = 0;
      // The tree keeps no times, so zero is given and should not be read as a date.
      if (lpftLastWriteTime != nullptr) *lpftLastWriteTime = FILETIME{0, 0};
      return ERROR_SUCCESS;
    });
  });
}

// Like RegEnumKeyExW but for values, with the data optional. Name and data are judged together: if
// either does not fit, neither is copied.
LSTATUS RegEnumValueW(HKEY hKey, DWORD dwIndex, LPOLESTR lpValueName, DWORD* lpcchValueName, DWORD*,
                      DWORD* lpType, BYTE* lpData, DWORD* lpcbData) {
  if (lpValueName == nullptr || lpcchValueName == nullptr) return ERROR_INVALID_PARAMETER;
  if (lpData != nullptr && lpcbData == nullptr) return ERROR_INVALID_PARAMETER;
  return Guarded([&]() -> LSTATUS {
    return Store::Get().Read(hKey, [&](const auto&, Node* node) -> LSTATUS {
      if (dwIndex >= node->values.size()) return ERROR_NO_MORE_ITEMS;
      const auto& value = std::next(node->values.begin(), dwIndex)->second;
      const auto size = static_cast<DWORD>(value.data.size());
      // Worked out before the size is stored below, because the same variable brings the buffer's
      // size in and takes the data's size out.
      const bool dataFits = lpData == nullptr || *lpcbData >= size;
      const bool nameFits = value.name.size() + 1 <= *lpcchValueName;
      if (lpType != nullptr) *lpType = value.type;
      if (lpcbData != nullptr) *lpcbData = size;
      // Both needed sizes are passed back, so one retry can fit both buffers; the name's count
      // leaves out its NUL, so one must be added.
      if (!nameFits || !dataFits) {
        *lpcchValueName = static_cast<DWORD>(value.name.size());
        return ERROR_MORE_DATA;
      }
      // Cannot fail, as nameFits made the same comparison; that is why its status is not looked
      // at.
      CopyName(value.name, lpValueName, lpcchValueName);
      if (lpData != nullptr) std::copy(value.data.begin(), value.data.end(), lpData);
      return ERROR_SUCCESS;
    });
  });
}

// Reports counts and maximum sizes for a caller that wants to allocate once before it enumerates.
// Every output is optional.
LSTATUS RegQueryInfoKeyW(HKEY hKey, LPOLESTR lpClass, DWORD* lpcchClass, DWORD*, DWORD* lpcSubKeys,
                         DWORD* lpcbMaxSubKeyLen, DWORD* lpcbMaxClassLen, DWORD* lpcValues,
                         DWORD* lpcbMaxValueNameLen, DWORD* lpcbMaxValueLen,
                         DWORD* lpcbSecurityDescriptor, FILETIME* lpftLastWriteTime) {
  return Guarded([&]() -> LSTATUS {
    return Store::Get().Read(hKey, [&](const auto&, Node* node) -> LSTATUS {
      // Names are measured in UTF-16 units without the NUL and data in bytes; all three stay 0 for
      // a key with no subkeys or values. For subkeys "CLSID" and "Interface" the first becomes 9,
      // so a name buffer needs 10.
      DWORD maxKey = 0, maxName = 0, maxData = 0;
      for (const auto& [folded, child] : node->children)
        maxKey = std::max(maxKey, static_cast<DWORD>(child->name.size()));
      for (const auto& [folded, value] : node->values) {
        maxName = std::max(maxName, static_cast<DWORD>(value.name.size()));
        maxData = std::max(maxData, static_cast<DWORD>(value.data.size()));
      }
      if (lpClass != nullptr && lpcchClass != nullptr && *lpcchClass > 0) *lpClass = u'\0';
      if (lpcchClass != nullptr) *lpcchClass = 0;
      if (lpcSubKeys != nullptr) *lpcSubKeys = static_cast<DWORD>(node->children.size());
      if (lpcbMaxSubKeyLen != nullptr) *lpcbMaxSubKeyLen = maxKey;
      if (lpcbMaxClassLen != nullptr) *lpcbMaxClassLen = 0;
      if (lpcValues != nullptr) *lpcValues = static_cast<DWORD>(node->values.size());
      if (lpcbMaxValueNameLen != nullptr) *lpcbMaxValueNameLen = maxName;
      if (lpcbMaxValueLen != nullptr) *lpcbMaxValueLen = maxData;
      if (lpcbSecurityDescriptor != nullptr) *lpcbSecurityDescriptor = 0;
      if (lpftLastWriteTime != nullptr) *lpftLastWriteTime = FILETIME{0, 0};
      return ERROR_SUCCESS;
    });
  });
}
