/*
 * Turns a registry script into changes under HKEY_CLASSES_ROOT, either adding what it lists or
 * taking it away again. Text flows one way: Lexer splits it into tokens and fills in the %NAME%
 * replacements, Parser builds a tree of ScriptKey from the tokens, and Run walks that tree with
 * the Register or Unregister helpers. The script is parsed to its end before the registry is
 * touched, so a syntax error changes nothing. Registering and unregistering share the same parse
 * and differ only in the walk, where each key's KeyFlag decides what happens to it.
 */
#include "platform/com/Registrar.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/com/CaughtException.h"
#include "platform/com/Registry.h"

namespace {

// Body recurses once per brace level, and the walks over the tree recurse as deep, so this bounds
// the stack a script can use. The root's braces are level 1; a body at level 513 is refused.
constexpr size_t kMaxNesting = 512;
// Counted in UTF-16 units and applied to key names only; names of values are not measured.
constexpr size_t kMaxNameLength = 255;

// Folds ASCII letters only; other letters must match exactly.
char16_t Fold(char16_t c) { return (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c + 32) : c; }

bool SameFolded(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (Fold(a[i]) != Fold(b[i])) return false;
  return true;
}

// The data is kept as the exact bytes handed to RegSetValueExW, so nothing is converted while the
// registry is being changed.
struct ScriptValue {
  std::u16string name;  // empty: the key's default value
  DWORD type = REG_SZ;
  std::vector<BYTE> data;
};

// Registering creates or opens a Plain or NoRemove key, deletes a ForceRemove key's tree before
// creating it anew, and only deletes a Delete key. Unregistering keeps NoRemove keys and deletes
// the others with their whole trees.
enum class KeyFlag { Plain, ForceRemove, NoRemove, Delete };

// Children keep the script's order and duplicates are not merged, so a repeated key is applied
// again after the first.
struct ScriptKey {
  std::u16string name;
  KeyFlag flag = KeyFlag::Plain;
  std::vector<ScriptValue> values;  // the default value, if any, first
  std::vector<ScriptKey> children;
};

// ---- Reading the script --------------------------------------------------

enum class TokenKind { End, OpenBrace, CloseBrace, Equals, Quoted, Word };

struct Token {
  TokenKind kind = TokenKind::End;
  std::u16string text;
};

// U+FEFF counts as space so that a byte order mark at the head of the script is skipped.
bool IsSpace(char16_t c) {
  return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n' || c == u'\f' || c == u'\v' ||
         c == 0xFEFF;
}

// With inBraces set a '}' does not end the word, because Next itself must append it before
// stopping.
bool EndsWord(char16_t c, bool inBraces) {
  return IsSpace(c) || c == u'=' || c == u'\'' || c == u'{' || (c == u'}' && !inBraces);
}

bool IsNameChar(char16_t c) {
  return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z') || (c >= u'0' && c <= u'9') ||
         c == u'_';
}

// Splits the script into tokens with the replacements made. Every failure is
// a syntax error: the caller answers DISP_E_EXCEPTION for all of them.
class Lexer {
 public:
  Lexer(std::u16string_view text, std::span<const RegistrarReplacement> replacements)
      : text_(text), replacements_(replacements) {}

  // The end of the text is a token of kind End; nullopt means a syntax error, so callers must tell
  // the two apart.
  std::optional<Token> Next() {
    while (pos_ < text_.size() && IsSpace(text_[pos_])) ++pos_;
    Token token;
    if (pos_ == text_.size()) return token;
    const char16_t c = text_[pos_];
    // A brace followed by a name character starts a bare word such as
    // {3F1D2C4B-...}; the word then ends after its closing brace.
    const bool guidWord = c == u'{' && pos_ + 1 < text_.size() && !IsSpace(text_[pos_ + 1]) &&
                          text_[pos_ + 1] != u'{' && text_[pos_ + 1] != u'}';
    if (!guidWord && (c == u'{' || c == u'}' || c == u'=')) {
      ++pos_;
      token.kind = c == u'{'   ? TokenKind::OpenBrace
                   : c == u'}' ? TokenKind::CloseBrace
                               : TokenKind::Equals;
      return token;
    }
    if (c == u'\'') {
      ++pos_;
      token.kind = TokenKind::Quoted;
      // A doubled quote stands for one: 'It''s' yields It's. Line breaks and control characters
      // are taken as they are inside quotes.
      while (true) {
        if (pos_ == text_.size()) return std::nullopt;  // unterminated quote
        const char16_t q = text_[pos_++];
        if (q == u'\'') {
          if (pos_ < text_.size() && text_[pos_] == u'\'') {
            ++pos_;
            token.text += u'\'';
            continue;
          }
          return token;
        }
        if (q == u'%') {
          if (!Replace(token.text)) return std::nullopt;
          continue;
        }
        token.text += q;
      }
    }
    token.kind = TokenKind::Word;
    if (guidWord) token.text += text_[pos_++];
    // The first character here can never end a word, so each call moves forward. In {%ID%} with ID
    // replaced by 12, the brace is copied first, then 12, then the closing brace, giving {12}.
    while (pos_ < text_.size() && !EndsWord(text_[pos_], guidWord)) {
      const char16_t w = text_[pos_++];
      if (guidWord && w == u'}') {
        token.text += w;
        break;
      }
      // Checks only the script's own characters; a replacement's value is appended without this
      // test.
      if (w < 0x20 || w == 0x7F) return std::nullopt;
      if (w == u'%') {
        if (!Replace(token.text)) return std::nullopt;
        continue;
      }
      token.text += w;
    }
    return token;
  }

 private:
  // After a '%': "%%" or "NAME%".
  bool Replace(std::u16string& out) {
    // For "%%" the scan stops at once on the second '%', leaving an empty name, which yields a
    // literal percent sign. An unclosed name or a character outside IsNameChar before the closing
    // '%' is an error.
    const size_t start = pos_;
    while (pos_ < text_.size() && IsNameChar(text_[pos_])) ++pos_;
    if (pos_ == text_.size() || text_[pos_] != u'%') return false;
    const auto name = text_.substr(start, pos_ - start);
    ++pos_;
    if (name.empty()) {
      out += u'%';
      return true;
    }
    // The first match in the list wins. Its value is appended without being scanned again, so
    // quotes, braces or percent signs in it are plain text and cannot alter the script's
    // structure.
    for (const auto& replacement : replacements_) {
      if (SameFolded(replacement.name, name)) {
        out += replacement.value;
        return true;
      }
    }
    return false;
  }

  std::u16string_view text_;
  std::span<const RegistrarReplacement> replacements_;
  size_t pos_ = 0;
};

class Parser {
 public:
  Parser(std::u16string_view text, std::span<const RegistrarReplacement> replacements)
      : lexer_(text, replacements) {}

  // The roots' bodies, each a key standing for HKEY_CLASSES_ROOT.
  std::optional<std::vector<ScriptKey>> Script() {
    std::vector<ScriptKey> roots;
    if (!Advance()) return std::nullopt;
    if (token_.kind == TokenKind::End) return std::nullopt;  // nothing to do is no script
    // Several root blocks may follow one another. Body leaves token_ on the token after its '}',
    // which is either the next root's name or End.
    while (token_.kind != TokenKind::End) {
      if (token_.kind != TokenKind::Word ||
          !(SameFolded(token_.text, u"HKCR") || SameFolded(token_.text, u"HKEY_CLASSES_ROOT")))
        return std::nullopt;
      if (!Advance() || token_.kind != TokenKind::OpenBrace) return std::nullopt;
      ScriptKey root;
      root.flag = KeyFlag::NoRemove;
      if (!Body(root, 1)) return std::nullopt;
      roots.push_back(std::move(root));
    }
    return roots;
  }

 private:
  bool Advance() {
    auto next = lexer_.Next();
    if (!next) return false;
    token_ = std::move(*next);
    return true;
  }

  // Only bare words match, so a key that must be called val or Delete can be written in quotes.
  bool IsWord(std::u16string_view word) const {
    return token_.kind == TokenKind::Word && SameFolded(token_.text, word);
  }

  // At '{': reads entries up to the matching '}' and the token after it.
  bool Body(ScriptKey& key, size_t depth) {
    // Tested before anything is read, so the recursion stops before going one level too deep.
    if (depth > kMaxNesting) return false;
    if (!Advance()) return false;
    while (token_.kind != TokenKind::CloseBrace) {
      if (token_.kind == TokenKind::End) return false;  // missing brace
      if (IsWord(u"val")) {
        ScriptValue value;
        if (!Advance() || !Name(&value.name, false)) return false;
        if (!Advance() || token_.kind != TokenKind::Equals) return false;
        if (!TypedValue(value)) return false;
        key.values.push_back(std::move(value));
        if (!Advance()) return false;
        continue;
      }
      ScriptKey child;
      if (IsWord(u"ForceRemove") || IsWord(u"NoRemove") || IsWord(u"Delete")) {
        child.flag = IsWord(u"ForceRemove") ? KeyFlag::ForceRemove
                     : IsWord(u"NoRemove")  ? KeyFlag::NoRemove
                                            : KeyFlag::Delete;
        if (!Advance()) return false;
      }
      if (!Name(&child.name, true)) return false;
      if (!Advance()) return false;
      // The default value and the braces are both optional. The value is stored before Body adds
      // any val entries, which is what keeps it first in the list.
      if (token_.kind == TokenKind::Equals) {
        ScriptValue value;
        if (!TypedValue(value)) return false;
        child.values.push_back(std::move(value));
        if (!Advance()) return false;
      }
      if (token_.kind == TokenKind::OpenBrace) {
        if (!Body(child, depth + 1)) return false;
      }
      key.children.push_back(std::move(child));
    }
    return Advance();
  }

  // Moves the text out of token_, so the caller must Advance before looking at the token again.
  // Empty names are refused because an empty ScriptValue name means the default value. A backslash
  // would make a key name a path of several keys.
  bool Name(std::u16string* out, bool keyName) {
    if (token_.kind != TokenKind::Quoted && token_.kind != TokenKind::Word) return false;
    if (token_.text.empty()) return false;
    if (keyName &&
        (token_.text.size() > kMaxNameLength || token_.text.find(u'\\') != std::u16string::npos))
      return false;
    *out = std::move(token_.text);
    return true;
  }

  // After '=': the type letter and the value.
  bool TypedValue(ScriptValue& value) {
    if (!Advance() || token_.kind != TokenKind::Word) return false;
    const bool text = IsWord(u"s"), number = IsWord(u"d"), binary = IsWord(u"b");
    if (!text && !number && !binary) return false;
    if (!Advance()) return false;
    // Text must be quoted, while numbers and binary data may be quoted or bare.
    if (token_.kind != TokenKind::Quoted && (text || token_.kind != TokenKind::Word)) return false;
    // Refers into token_, so it holds only until the next Advance, which is left to the caller.
    const std::u16string& literal = token_.text;
    if (text) {
      value.type = REG_SZ;
      // Each unit is stored low byte first: 'A' (0x0041) becomes 41 00. The two zero bytes after
      // the loop are the terminator, so an empty text is stored as 2 bytes.
      for (const char16_t c : literal) {
        value.data.push_back(static_cast<BYTE>(c & 0xFF));
        value.data.push_back(static_cast<BYTE>(c >> 8));
      }
      value.data.push_back(0);
      value.data.push_back(0);
      return true;
    }
    if (number) {
      const auto parsed = Number(literal);
      if (!parsed) return false;
      value.type = REG_DWORD;
      // Low byte first: 258 (0x00000102) becomes 02 01 00 00.
      value.data = {static_cast<BYTE>(*parsed), static_cast<BYTE>(*parsed >> 8),
                    static_cast<BYTE>(*parsed >> 16), static_cast<BYTE>(*parsed >> 24)};
      return true;
    }
    value.type = REG_BINARY;
    // Two digits make one byte, so 0A1F gives 0A and 1F. An empty quoted literal passes and gives
    // a value with no data.
    if (literal.size() % 2 != 0) return false;
    for (size_t i = 0; i < literal.size(); i += 2) {
      const int hi = HexDigit(literal[i]), lo = HexDigit(literal[i + 1]);
      if (hi < 0 || lo < 0) return false;
      value.data.push_back(static_cast<BYTE>((hi << 4) | lo));
    }
    return true;
  }

  static int HexDigit(char16_t c) {
    if (c >= u'0' && c <= u'9') return c - u'0';
    if (c >= u'a' && c <= u'f') return c - u'a' + 10;
    if (c >= u'A' && c <= u'F') return c - u'A' + 10;
    return -1;
  }

  // Accepts decimal or 0x-prefixed digits without a sign. A lone "0x" is too short for the prefix
  // test, is read as decimal and fails at the x.
  static std::optional<uint32_t> Number(std::u16string_view text) {
    uint32_t base = 10;
    if (text.size() > 2 && text[0] == u'0' && (text[1] == u'x' || text[1] == u'X')) {
      base = 16;
      text.remove_prefix(2);
    }
    if (text.empty()) return std::nullopt;
    uint64_t number = 0;
    for (const char16_t c : text) {
      const int digit = HexDigit(c);
      if (digit < 0 || static_cast<uint32_t>(digit) >= base) return std::nullopt;
      number = number * base + static_cast<uint64_t>(digit);
      // Checking after every digit keeps the 64-bit sum from overflowing however long the text is:
      // 4294967295 passes, 4294967296 does not.
      if (number > 0xFFFFFFFFu) return std::nullopt;
    }
    return static_cast<uint32_t>(number);
  }

  Lexer lexer_;
  Token token_;
};

// ---- Applying it ---------------------------------------------------------

using KeyHandle = kp::ScopedRegistryKey;

// A key that is already gone counts as deleted, so a first registration with ForceRemove or a
// repeated unregistration succeeds.
LSTATUS DeleteIfThere(HKEY parent, const std::u16string& name) {
  const LSTATUS status = RegDeleteTreeW(parent, name.c_str());
  return status == ERROR_FILE_NOT_FOUND ? ERROR_SUCCESS : status;
}

LSTATUS SetValues(HKEY key, const std::vector<ScriptValue>& values) {
  for (const auto& value : values) {
    const LSTATUS status = RegSetValueExW(key, value.name.c_str(), 0, value.type, value.data.data(),
                                          static_cast<DWORD>(value.data.size()));
    if (status != ERROR_SUCCESS) return status;
  }
  return ERROR_SUCCESS;
}

LSTATUS RegisterChildren(HKEY parent, const std::vector<ScriptKey>& children);

LSTATUS RegisterKey(HKEY parent, const ScriptKey& key) {
  // Returns before the key's values and children are looked at, so anything the script lists under
  // a Delete key has no effect.
  if (key.flag == KeyFlag::Delete) return DeleteIfThere(parent, key.name);
  if (key.flag == KeyFlag::ForceRemove) {
    if (const LSTATUS status = DeleteIfThere(parent, key.name); status != ERROR_SUCCESS)
      return status;
  }
  KeyHandle handle;
  // Opens the key if it exists already, so values and subkeys the script does not mention survive
  // unless ForceRemove cleared them.
  if (const LSTATUS status = RegCreateKeyExW(parent, key.name.c_str(), 0, nullptr, 0,
                                             KEY_ALL_ACCESS, nullptr, handle.out(), nullptr);
      status != ERROR_SUCCESS)
    return status;
  if (const LSTATUS status = SetValues(handle.get(), key.values); status != ERROR_SUCCESS)
    return status;
  return RegisterChildren(handle.get(), key.children);
}

LSTATUS RegisterChildren(HKEY parent, const std::vector<ScriptKey>& children) {
  for (const auto& child : children) {
    if (const LSTATUS status = RegisterKey(parent, child); status != ERROR_SUCCESS) return status;
  }
  return ERROR_SUCCESS;
}

LSTATUS UnregisterChildren(HKEY parent, const ScriptKey& key);

LSTATUS UnregisterKey(HKEY parent, const ScriptKey& key) {
  // The whole tree goes, including entries the script never listed and any NoRemove keys nested
  // below. For NoRemove CLSID { {12} }, CLSID stays and {12} is deleted.
  if (key.flag != KeyFlag::NoRemove) return DeleteIfThere(parent, key.name);
  KeyHandle handle;
  // Opens without creating, so unregistering never leaves behind a key that was not there; if it
  // is missing, there is nothing below it to remove.
  const LSTATUS status = RegOpenKeyExW(parent, key.name.c_str(), 0, KEY_ALL_ACCESS, handle.out());
  if (status == ERROR_FILE_NOT_FOUND) return ERROR_SUCCESS;
  if (status != ERROR_SUCCESS) return status;
  return UnregisterChildren(handle.get(), key);
}

// The script's named values and children of a key that stays.
LSTATUS UnregisterChildren(HKEY key, const ScriptKey& script) {
  for (const auto& value : script.values) {
    if (value.name.empty()) continue;  // a kept key keeps its default value
    const LSTATUS status = RegDeleteValueW(key, value.name.c_str());
    // A missing value is no failure, so a partly removed registration can still be unregistered.
    if (status != ERROR_SUCCESS && status != ERROR_FILE_NOT_FOUND) return status;
  }
  for (const auto& child : script.children) {
    if (const LSTATUS status = UnregisterKey(key, child); status != ERROR_SUCCESS) return status;
  }
  return ERROR_SUCCESS;
}

// Being noexcept, it must turn every exception into an HRESULT here, including a failed allocation
// while parsing.
HRESULT Run(std::u16string_view script, std::span<const RegistrarReplacement> replacements,
            bool registering) noexcept {
  try {
    auto roots = Parser(script, replacements).Script();
    if (!roots) return DISP_E_EXCEPTION;
    // The whole script is one change of the registry: written at once, or
    // (rolled back on the way out) not at all.
    kp::RegistryTransaction transaction;
    if (const LSTATUS status = transaction.Begin(); status != ERROR_SUCCESS)
      return HRESULT_FROM_WIN32(status);
    // Roots are applied in script order and the first failure returns before Commit, dropping what
    // earlier roots wrote as well.
    for (const auto& root : *roots) {
      LSTATUS status = ERROR_SUCCESS;
      if (registering) {
        // A root stands for HKEY_CLASSES_ROOT itself, so its values are written there directly and
        // no key is created for it.
        status = SetValues(HKEY_CLASSES_ROOT, root.values);
        if (status == ERROR_SUCCESS) status = RegisterChildren(HKEY_CLASSES_ROOT, root.children);
      } else {
        status = UnregisterChildren(HKEY_CLASSES_ROOT, root);
      }
      if (status != ERROR_SUCCESS) return HRESULT_FROM_WIN32(status);
    }
    return HRESULT_FROM_WIN32(transaction.Commit());
  } catch (...) {
    return kp::HResultFromCaughtException();
  }
}

}  // namespace

HRESULT KpRegistrarRegister(std::u16string_view script,
                            std::span<const RegistrarReplacement> replacements) {
  return Run(script, replacements, true);
}

// Needs the same replacements as the registration wherever they form key or value names, since
// those names are worked out afresh from the script.
HRESULT KpRegistrarUnregister(std::u16string_view script,
                              std::span<const RegistrarReplacement> replacements) {
  return Run(script, replacements, false);
}
