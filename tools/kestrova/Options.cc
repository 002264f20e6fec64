/*
 * Turns the command line into an Arguments value and prints the help, both from the same two
 * tables, so that what is accepted and what is documented stay together. Parse finds the command's
 * row in kCommands, looks up each further argument in kOptions, checks its bit against the
 * command's mask and hands it to SetFlag or TakeValue. PrintHelp walks the same rows and wraps
 * their texts to the line width. A refusal is one line on the error stream and kUsageError, with
 * args left as far as it was filled. A new option needs a bit, a row in kOptions, a case in
 * SetFlag or TakeValue, and a place in the mask and synopsis of each command that takes it.
 */
#include "Options.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "FakeDevices.h"

namespace kestrova::host {
namespace {

// The options, one bit each, so that a command's set is one number.
enum Option : uint32_t {
  kFile = 1u << 0,
  kFormat = 1u << 1,
  kProfile = 1u << 2,
  kPort = 1u << 3,
  kListen = 1u << 4,
  kOut = 1u << 5,
  kParent = 1u << 6,
  kWindow = 1u << 7,
  kHeadless = 1u << 8,
  kZoom = 1u << 9,
  kScreenshot = 1u << 10,
  kUnregister = 1u << 11,
  kDevice = 1u << 12,
  kSize = 1u << 13,
  kSeconds = 1u << 14,
  kFakeDevices = 1u << 15,
  kModule = 1u << 16,
  // The bits only have to differ from one another; they need not be in sequence, and bit 19 is
  // free. The order in the help comes from kOptions, not from here.
  kConfig = 1u << 20,
  kFrom = 1u << 17,
  kTo = 1u << 18,
};

// One row serves both sides: Parse finds it by name, and PrintCommandHelp prints it for each
// command whose mask has its bit.
struct OptionInfo {
  // Tested against CommandInfo::options and used as the case label in TakeValue and SetFlag, so it
  // is one single bit, never a combination.
  Option id;
  // With its leading dashes, since FindOption compares the whole text.
  const char* name;
  const char* value;  // the value's name in the help; null for a flag
  // The help line; null for the options whose line each command words
  // itself (--seconds and --size, whose defaults differ).
  const char* help;
};

// In the order a command's help lists them: its own options first, then
// the device's, then the module.
constexpr OptionInfo kOptions[] = {
    {kFile, "--file", "PATH", "the file to record into (required)"},
    {kFormat, "--format", "avi|wmv", "an AVI file (the default) or a Windows Media file"},
    {kProfile, "--profile", "N",
     "the Windows Media profile N of kestrova profiles (default: the control's own choice, the "
     "one marked there)"},
    {kPort, "--port", "N", "the port to listen on, 1 to 65535 (default 1396)"},
    {kListen, "--listen", "ADDRESS",
     "one IPv4 address of this machine to listen on (default: every interface)"},
    {kOut, "--out", "DIR",
     "the folder of the outputs (default kestrova-demo; a relative one is taken from the "
     "current folder)"},
    {kParent, "--parent", "XID",
     "inside the X window XID of another program (decimal, or hexadecimal with 0x, as xwininfo "
     "prints it)"},
    {kWindow, "--window", "[WxH]",
     "a window on the X display (DISPLAY), WxH in size (default 800x600; with --parent, the "
     "parent's size)"},
    {kHeadless, "--headless", nullptr, "no window on the display: it is kept in memory"},
    {kZoom, "--zoom", nullptr, "the picture zoomed to fit the window (default: 1:1, centred)"},
    {kScreenshot, "--screenshot", "PATH",
     "saves the window as a PNG file at the end (after --seconds, or when interrupted)"},
    {kUnregister, "--unregister", nullptr,
     "removes what registering wrote; fails (status 1) when nothing was registered"},
    {kFrom, "--from", "URL", "the broadcast to read, http://HOST:PORT/ (required)"},
    {kTo, "--to", "URL", "the media server to push to, rtmp://HOST[:PORT]/APP/NAME (required)"},
    {kConfig, "--config", "FILE",
     "the server's configuration, a TOML file (required; packaging/kestrova.toml shows "
     "every setting)"},
    {kDevice, "--device", "N", "the capture driver to use, 0 to 9 (default 0; kestrova devices)"},
    {kSize, "--size", "WxH", nullptr},
    {kSeconds, "--seconds", "N", nullptr},
    {kFakeDevices, "--fake-devices", "SPEC", "simulated devices in place of the machine's (below)"},
    {kModule, "--module", "PATH",
     "the control's module (default: beside the platform library this tool runs with)"},
};

// The set shared by the commands that open a device themselves: preview, demo, copy, record and
// broadcast. Relay takes only kSeconds of it and serve only kFakeDevices, so those two name their
// bits one by one.
constexpr uint32_t kDeviceOptions = kDevice | kSize | kSeconds | kFakeDevices;

// The strings are literals, so a pointer to a row or to its texts stays good for the whole run.
struct CommandInfo {
  const char* name;
  // The options the command accepts, as a union of Option bits. Parse refuses an option whose bit
  // is not set, and the command's help leaves it out; the synopsis is separate text and has to be
  // kept in step by hand.
  uint32_t options;
  const char* synopsis;  // its options, after "kestrova COMMAND "
  const char* summary;   // in the list of commands
  const char* about;     // the paragraph of its own help
  // Must not be null when options has kSeconds: PrintCommandHelp then passes it to PrintWrapped,
  // which makes a string_view of it, and that needs a real string. Null is right for a command
  // without the option.
  const char* seconds;   // its --seconds line
  // Bound to kSize by the same rule as seconds is to kSeconds.
  const char* size;      // its --size line
};

// The order here is the order of the tool's help. A name has at most 9 characters, the width
// PrintToolHelp pads it to (broadcast fills it). RunCommand in Main.cc runs Demo for a name it
// does not test for, so a new row needs a branch there as well.
constexpr CommandInfo kCommands[] = {
    {"devices", kFakeDevices | kModule, "[--fake-devices SPEC] [--module PATH]",
     "the capture drivers and the sizes each accepts",
     "Lists the installed capture drivers with their names and versions, and the frame sizes "
     "each accepts (on a terminal, a bar shows the probe).",
     nullptr, nullptr},
    {"profiles", kModule, "[--module PATH]",
     "the Windows Media profiles: index, name, video size and frame rate, sound channels and "
     "rate; the selected one marked",
     "Lists the Windows Media profiles the control offers: index, name, video size and frame "
     "rate (or \"no video\"), sound channels and rate; the selected one is marked. A recording "
     "or a broadcast carries at most 10 frames a second whatever a profile's name or frame "
     "rate says: the writer takes at most one frame every 100 ms.",
     nullptr, nullptr},
    {"preview", kParent | kWindow | kHeadless | kZoom | kScreenshot | kDeviceOptions | kModule,
     "[--parent XID] [--window [WxH] | --headless] [--size WxH] [--zoom] [--screenshot PATH] "
     "[--seconds N] [--device N] [--fake-devices SPEC] [--module PATH]",
     "a preview in a window: inside the X window XID (--parent), a window of its own on the X "
     "display (when DISPLAY is set, or --window), or in memory (--headless); --screenshot "
     "saves the window as a PNG file",
     "Shows the preview of a device in a window: inside another program's X window (--parent), "
     "in a window of its own on the X display (when DISPLAY is set, or with --window), or in "
     "memory (--headless). It prints \"previewing ...\" at once and \"ready\" once the picture "
     "is on show, and then shows it for N seconds; a device that sends no picture within N "
     "seconds is given up.",
     "how long the picture is shown once ready, 1 to 3600 seconds (default 6)",
     "the frame size, one of the device's (kestrova devices); default: the device's largest up "
     "to 800x600"},
    {"demo", kOut | kWindow | kHeadless | kZoom | kDeviceOptions | kModule,
     "[--out DIR] [--seconds N] [--size WxH] [--zoom] [--headless | --window [WxH]] "
     "[--device N] [--fake-devices SPEC] [--module PATH]",
     "the main job: preview with stamp, motion and region detection, the events, a still on "
     "the clipboard, an AVI and a WMV recording, a broadcast played back by ffmpeg, a "
     "screenshot, a still of each image format, under --out DIR (default kestrova-demo, "
     "relative to the current folder)",
     "The main job: creates the control by its ProgID from a registry of its own (registry in "
     "DIR), previews a device with the date-time stamp, motion and changed-region detection, "
     "prints the events, copies a still to the clipboard, records a short AVI file and a short "
     "Windows Media file, broadcasts on the loopback interface and plays the broadcast back "
     "with ffmpeg, saves a screenshot of the window and a still in each of the five image "
     "formats, takes one as a byte array and as a picture object, and says where everything "
     "went.",
     "how long it runs, 1 to 3600 seconds (default 6)",
     "the frame size, one of the device's (kestrova devices); default: the device's nearest "
     "640x480"},
    {"copy", kDeviceOptions | kModule,
     "[--seconds N] [--size WxH] [--device N] [--fake-devices SPEC] [--module PATH]",
     "a still on the X display's clipboard (image/png, image/bmp), served until another "
     "program copies something or N seconds (default 120) have passed",
     "Copies a still of a device to the X display's clipboard (as image/png and image/bmp) and "
     "serves it until another program copies something or the time ends; then the clipboard "
     "manager, if one runs, takes it over.",
     "how long the still is served, 1 to 3600 seconds (default 120)",
     "the frame size, one of the device's (kestrova devices); default: the device's nearest "
     "640x480"},
    {"record", kFile | kFormat | kProfile | kDeviceOptions | kModule,
     "--file PATH [--format avi|wmv] [--profile N] [--seconds N] [--size WxH] [--device N] "
     "[--fake-devices SPEC] [--module PATH]",
     "previews headless and records N seconds (default 10) into PATH: an AVI file, or a "
     "Windows Media file (--format wmv) in profile N of kestrova profiles (default: the "
     "control's own choice)",
     "Previews a device headless, with the date-time stamp, and records N seconds into PATH: "
     "an AVI file, or a Windows Media file (--format wmv) in profile N of kestrova profiles. A "
     "Windows Media recording carries at most 10 frames a second, whatever the profile's frame "
     "rate.",
     "how long it records, 1 to 3600 seconds (default 10)",
     "the frame size, one of the device's (kestrova devices); default: the device's nearest "
     "the profile's video size (for AVI, or a profile without video, nearest 640x480)"},
    {"broadcast", kPort | kListen | kProfile | kDeviceOptions | kModule,
     "[--port N] [--listen ADDRESS] [--profile N] [--seconds N] [--size WxH] "
     "[--device N] [--fake-devices SPEC] [--module PATH]",
     "previews headless and broadcasts for N seconds (default 60) on port N (default 1396) of "
     "every interface, or of ADDRESS only; prints the stream's address and each change of the "
     "client list",
     "Previews a device headless, with the date-time stamp, and broadcasts it in a Windows "
     "Media profile on a port of every interface, or of one address of this machine; prints "
     "the stream's address and each change of the client list. Play it with ffplay "
     "http://HOST:PORT/ or ffplay mmsh://HOST:PORT/; a browser gets a page with the live "
     "picture. The stream carries at most 10 frames a second, whatever the profile's frame "
     "rate.",
     "how long it broadcasts, 1 to 3600 seconds (default 60)",
     "the frame size, one of the device's (kestrova devices); default: the device's nearest "
     "the profile's video size (for a profile without video, nearest 640x480)"},
    {"relay", kFrom | kTo | kSeconds, "--from URL --to URL [--seconds N]",
     "pushes the broadcast at URL to a media server over RTMP (H.264 and AAC in FLV), for "
     "audiences past the broadcast's 10 clients",
     "Reads the broadcast at --from (kestrova broadcast, or the control's StartBroadcast) as "
     "one client, encodes its picture as H.264 and its sound as AAC, and pushes them as FLV to "
     "the RTMP server at --to, which serves as many viewers as it can (nginx with its RTMP "
     "module, for one, also as HLS). When either side goes away it connects again, after 1 s, "
     "then doubling to at most 30 seconds. It prints a line each time the relay goes up, "
     "connects or goes down, and runs until interrupted or N seconds have passed; a run of N "
     "seconds in which it never went up fails.",
     "how long it relays, 1 to 3600 seconds (default: until interrupted)", nullptr},
    {"serve", kConfig | kFakeDevices | kModule,
     "--config FILE [--fake-devices SPEC] [--module PATH]",
     "an unattended camera server: every camera of FILE broadcast all the time, motion "
     "clips cut from the broadcast, stills, hooks, retention and a status page",
     "Runs the cameras of the configuration FILE until SIGTERM: each one broadcasts all the "
     "time, and on motion the server writes a Windows Media clip cut from its own broadcast "
     "(with the seconds before the motion), a JPEG still and an event log line, and runs the "
     "hooks; it keeps the clips within their retention and quota, and serves a status page "
     "with /api/events. SIGHUP reads FILE again; a FILE that is refused leaves the running "
     "configuration in force. A refused FILE is named with its line and the reason.",
     nullptr, nullptr},
    {"register", kUnregister | kModule, "[--unregister] [--module PATH]",
     "registers the module in the registry file ($KESTROVA_REGISTRY, else the user's data "
     "folder), so that hosts create the control by its ProgID Kestrova.VideoCapture; "
     "--unregister removes what it wrote",
     "Registers the module in the registry file ($KESTROVA_REGISTRY, else "
     "$XDG_DATA_HOME/kestrova/registry, else ~/.local/share/kestrova/registry), as a "
     "registration tool does, so that hosts create the control by its ProgID "
     "Kestrova.VideoCapture. With --unregister it removes what registering wrote; when nothing "
     "was registered it says so and exits with status 1.",
     nullptr, nullptr},
    {"typelib", kModule, "[--module PATH]",
     "the module's type library: interfaces, members, DISPIDs, help",
     "Prints the module's type library: its interfaces, their members, DISPIDs, parameters and "
     "help strings.",
     nullptr, nullptr},
};

// Broken into lines by hand and written with fputs; PrintWrapped would break only at spaces and
// lose this layout. It ends both the tool's help and that of each command with kFakeDevices, just
// before the exit status.
constexpr const char* kFakeDevicesHelp =
    "SPEC is DEVICE[;DEVICE...] (at most 10), for example\n"
    "  'pattern;fake:name=Cam,sizes=320x240/640x480,refuse=1,sound'\n"
    "DEVICE is pattern (the test pattern) or fake[:OPTION[,OPTION...]] with the\n"
    "options name=TEXT, version=TEXT, sizes=WxH[/WxH...] (the sizes it accepts),\n"
    "refuse=N (its first N connections), fps=N (1 to 120), sound (2 channels at\n"
    "44100 Hz), nosound, noframes (it streams but never sends a picture), noise\n"
    "(its pictures are noise, which fills a file fast), scene=still (a fixed\n"
    "picture, in which motion detection finds nothing) and\n"
    "motion=still:5s,move:3s[,...] (the still picture, then a square that crosses\n"
    "it, in periods that repeat; a duration is Ns or Nms).\n";

constexpr const char* kExitStatus =
    "exit status: 0 on success, 1 when the command fails, 2 for a usage error,\n"
    "130 when interrupted (SIGINT or SIGTERM; what was being written is\n"
    "completed first).\n";

// Exact match only, with no abbreviations and with case counting. An empty name matches no row,
// and PrintHelp relies on that to choose the help of the whole tool.
const CommandInfo* FindCommand(std::string_view name) {
  for (const CommandInfo& command : kCommands) {
    if (name == command.name) return &command;
  }
  return nullptr;
}

// Takes the name without any "=value"; the caller cuts that off first. --help and --version have
// no row, so Parse has to test for them before it comes here. The caller keeps the name as typed,
// which lets Parse still tell --x11 from --window.
const OptionInfo* FindOption(std::string_view name) {
  // --x11 is the older name of --window, without its size.
  if (name == "--x11") name = "--window";
  for (const OptionInfo& option : kOptions) {
    if (name == option.name) return &option;
  }
  return nullptr;
}

// Prints `text` from the current column `column` of a line, wrapped at
// the words to lines of at most kWidth characters, each further line
// indented to the same column.
constexpr int kWidth = 79;

// A synopsis is broken only between its bracketed groups.
size_t NextBreak(std::string_view text, bool groups) {
  // Counts the open brackets, so nested groups hold together: in "[--parent XID] [--window [WxH] |
  // --headless]" the space at index 9 is at depth 1 and is passed over, and the first break is the
  // one at index 14, after "XID]". Without groups it stays 0 and the first space is the break.
  int depth = 0;
  for (size_t k = 0; k < text.size(); ++k) {
    if (groups && text[k] == '[') ++depth;
    if (groups && text[k] == ']') --depth;
    // "<= 0" rather than "== 0" keeps a surplus closing bracket from gluing the rest of the text
    // into one word.
    if (text[k] == ' ' && depth <= 0) return k;
  }
  // No break left: the caller takes all that remains as the last word.
  return std::string_view::npos;
}

// The caller has already written `column` characters on the line, and this function ends the last
// line itself, so no newline is to follow it. Widths are counted in bytes, which equals columns
// only for ASCII text. The text must not come from a null pointer.
void PrintWrapped(std::FILE* to, std::string_view text, int column, bool groups = false) {
  int at = column;
  bool lineStart = true;
  while (!text.empty()) {
    const size_t space = NextBreak(text, groups);
    const std::string_view word = text.substr(0, space);
    // The separating space is dropped here and written again only if the next word stays on the
    // same line, so no line ends in a space. After the last word the text becomes empty, which
    // ends the loop.
    text = space == std::string_view::npos ? std::string_view() : text.substr(space + 1);
    // Two spaces in a row give an empty word; skipping it makes a run of spaces print as one.
    if (word.empty()) continue;
    // The 1 is the space before the word. With at = 70 a word of 8 characters ends at 79 and
    // stays, while one of 9 would end at 80 and moves down. At the start of a line the test is
    // skipped, so a word longer than the line is printed whole instead of causing break after
    // break.
    if (!lineStart && at + 1 + static_cast<int>(word.size()) > kWidth) {
      // An empty string padded to `column` gives the indent; with column 0 it prints nothing.
      std::fprintf(to, "\n%*s", column, "");
      at = column;
      lineStart = true;
    }
    if (!lineStart) {
      std::fputc(' ', to);
      ++at;
    }
    std::fwrite(word.data(), 1, word.size(), to);
    at += static_cast<int>(word.size());
    lineStart = false;
  }
  std::fputc('\n', to);
}

// `first` is "usage: " or as many spaces, so that in the tool's help the synopses of all commands
// begin in the same column.
void PrintSynopsis(std::FILE* to, const char* first, const CommandInfo& command) {
  // Further lines line up under the command's first option.
  std::fprintf(to, "%skestrova %s ", first, command.name);
  // Counts what the line above has just printed and must change with its format. For record after
  // "usage: " it is 7 + 9 + 6 + 1 = 23.
  const int column = static_cast<int>(std::strlen(first) + std::strlen("kestrova ") +
                                      std::strlen(command.name) + 1);
  // Breaks between groups only, so an option in brackets is not parted from its value at the end
  // of a line.
  PrintWrapped(to, command.synopsis, column, true);
}

void PrintCommandHelp(const CommandInfo& command, std::FILE* to) {
  PrintSynopsis(to, "usage: ", command);
  std::fputc('\n', to);
  PrintWrapped(to, command.about, 0);
  std::fputs("\noptions:\n", to);
  // Where the help texts begin: 2 spaces, the name padded to kColumn - 3 = 20, and 1 space make
  // 23. The longest entry, "--fake-devices SPEC", has 19 characters. The padding does not cut, so
  // an entry of more than 20 would push its text to the right of the wrapped lines below it.
  constexpr int kColumn = 23;
  for (const OptionInfo& option : kOptions) {
    if ((command.options & option.id) == 0) continue;
    std::string name = option.name;
    if (option.value != nullptr) name += std::string(" ") + option.value;
    const char* help = option.help;
    // These two rows have a null help in kOptions, because the default differs by command; the
    // text has to be replaced before PrintWrapped sees it.
    if (option.id == kSeconds) help = command.seconds;
    if (option.id == kSize) help = command.size;
    std::fprintf(to, "  %-*s ", kColumn - 3, name.c_str());
    PrintWrapped(to, help, kColumn);
  }
  // Written by hand because --help has no row in kOptions: Parse answers it before looking options
  // up.
  std::fprintf(to, "  %-*s this text\n", kColumn - 3, "--help");
  if ((command.options & kFakeDevices) != 0) {
    std::fputc('\n', to);
    std::fputs(kFakeDevicesHelp, to);
  }
  std::fputc('\n', to);
  std::fputs(kExitStatus, to);
}

// The short form: each synopsis and summary, without the options' own lines except for the common
// ones written out below.
void PrintToolHelp(std::FILE* to) {
  bool first = true;
  for (const CommandInfo& command : kCommands) {
    // The seven spaces are as wide as "usage: ", which only the first synopsis carries.
    PrintSynopsis(to, first ? "usage: " : "       ", command);
    first = false;
  }
  std::fputs("       kestrova help [COMMAND] | COMMAND --help | --version\n", to);
  std::fputs("commands:\n", to);
  for (const CommandInfo& command : kCommands) {
    std::fprintf(to, "  %-9s ", command.name);
    // 12 is the 2 spaces, the 9 of the padded name and the 1 space printed just before.
    PrintWrapped(to, command.summary, 12);
  }
  std::fputs(
      "  help      this text, or with a command that command's options\n"
      "Each command's --help (or kestrova help COMMAND) lists its options and says\n"
      "what it does. On leaving, a clipboard of ours goes to the display's\n"
      "clipboard manager, if one runs, so that it can still be pasted.\n"
      "options:\n"
      "  --device N           the capture driver to use (default 0)\n"
      "  --size WxH           the frame size, one of the device's\n"
      "  --fake-devices SPEC  simulated devices in place of the machine's\n"
      "  --module PATH        the control's module (default: beside the platform library)\n"
      "  --help               the help of the tool, or of the command it follows\n"
      "  --version            the version of the tool\n"
      "\n",
      to);
  std::fputs(kFakeDevicesHelp, to);
  std::fputc('\n', to);
  std::fputs(kExitStatus, to);
}

// An X window id: a whole number above 0 that fits the protocol's 32 bits,
// in decimal or (with 0x) hexadecimal, as xwininfo and toolkits print them.
bool ParseWindowId(const std::string& text, unsigned long& id) {
  // The first character must be a digit because strtoull would also take leading blanks and a
  // sign, and it negates a value with a minus into a large unsigned one instead of refusing it.
  if (text.empty() || text[0] < '0' || text[0] > '9') return false;
  // strtoull sets errno on overflow but does not clear it on success, so an earlier failure would
  // otherwise be taken for one of this call.
  errno = 0;
  char* end = nullptr;
  // Base 0 lets the prefix choose the base: 0x2e00007 is read as 48234503, the same id as that
  // number in decimal. The long long type has at least 64 bits, so the 32-bit limit below can be
  // tested even where unsigned long is narrower.
  const unsigned long long n = std::strtoull(text.c_str(), &end, 0);
  // *end finds text left over, as in "12ab", and also a bare "0x", of which only the 0 is read. 0
  // itself is refused: in HostOptions it means no parent window. `id` is written only once all
  // this has passed.
  if (errno != 0 || end == text.c_str() || *end != '\0' || n == 0 || n > 0xFFFFFFFFull) {
    return false;
  }
  id = static_cast<unsigned long>(n);
  return true;
}

// Both bounds are included. `n` is written even when the answer is false, so it may be used only
// after true.
bool ParseWholeNumber(const std::string& text, long low, long high, long& n) {
  char* end = nullptr;
  errno = 0;
  n = std::strtol(text.c_str(), &end, 10);
  // An empty text leaves end at its start, a number too large for long sets errno, and "1.5" or
  // "0x10" leaves characters after the digits; each of these is refused.
  return errno == 0 && end != text.c_str() && *end == '\0' && n >= low && n <= high;
}

// Reads one option's value into args; false with the reason printed.
bool TakeValue(const OptionInfo& option, const std::string& text, Arguments& args) {
  // The name from the table, not the one typed, so a bad size given to --x11 is reported under
  // --window.
  const char* name = option.name;
  // Prints the one line of the refusal and answers false, so that a case can report and leave in
  // one statement.
  auto refuse = [name](const char* why) {
    std::fprintf(stderr, "kestrova: %s %s\n", name, why);
    return false;
  };
  long n = 0;
  switch (option.id) {
    case kModule:
      // An empty path would look the same as no --module, for which FindModule takes the default;
      // it is refused so that "--module=" does not quietly load another module.
      if (text.empty()) return refuse("wants a file");
      args.module = text;
      return true;
    case kDevice:
      if (!ParseWholeNumber(text, 0, 9, n)) return refuse("wants a driver index from 0 to 9");
      args.device = static_cast<int32_t>(n);
      return true;
    case kFakeDevices:
      // Only the empty text is caught here, since main takes it to mean no simulated devices. The
      // rest of SPEC is read by ParseFakeDevices in main, whose failure also exits with status 2.
      if (text.empty()) return refuse("wants at least one device");
      args.fakeDevices = text;
      return true;
    case kOut:
      if (text.empty()) return refuse("wants a folder");
      args.out = text;
      return true;
    case kSeconds:
      if (!ParseWholeNumber(text, 1, 3600, n)) {
        return refuse("wants a whole number from 1 to 3600");
      }
      args.seconds = static_cast<uint32_t>(n);
      return true;
    case kParent:
      if (!ParseWindowId(text, args.parent)) {
        std::fprintf(stderr,
                     "kestrova: --parent wants an X window id (a number such as 0x2e00007), "
                     "not '%s'\n",
                     text.c_str());
        return false;
      }
      // Kept beside the number so that a later message can show the id in the form it was typed.
      args.parentText = text;
      return true;
    case kSize:
      if (!ParseSize(text, args.width, args.height)) {
        return refuse("wants WIDTHxHEIGHT from 1x1 to 8192x8192");
      }
      return true;
    case kWindow:
      if (!ParseSize(text, args.windowWidth, args.windowHeight)) {
        return refuse("wants WIDTHxHEIGHT from 1x1 to 8192x8192");
      }
      return true;
    case kScreenshot:
      if (text.empty()) return refuse("wants a file");
      args.screenshot = text;
      return true;
    case kFile:
      if (text.empty()) return refuse("wants a file");
      args.file = text;
      return true;
    case kFormat:
      if (text != "avi" && text != "wmv") return refuse("wants avi or wmv");
      // Set both ways, so the last --format counts: "--format wmv --format avi" leaves it false.
      args.wmv = text == "wmv";
      return true;
    case kPort:
      if (!ParseWholeNumber(text, 1, 65535, n)) {
        return refuse("wants a whole number from 1 to 65535");
      }
      args.port = static_cast<int32_t>(n);
      return true;
    case kListen: {
      // inet_pton takes only the four dotted decimal numbers, so neither a
      // name nor a shortened form ("127.1") passes for an address.
      in_addr parsed{};
      // inet_pton answers 1 only for a well-formed address; 0 and -1 are both refusals. The parsed
      // form is thrown away, and the text is what gets stored.
      if (inet_pton(AF_INET, text.c_str(), &parsed) != 1) {
        return refuse("wants an IPv4 address such as 127.0.0.1");
      }
      args.listen = text;
      return true;
    }
    case kFrom:
      if (text.rfind("http://", 0) != 0 || text.size() <= 7) {
        return refuse("wants an http:// address such as http://127.0.0.1:1396/");
      }
      args.from = text;
      return true;
    case kTo:
      if (text.rfind("rtmp://", 0) != 0 || text.size() <= 7) {
        return refuse("wants an rtmp:// address such as rtmp://127.0.0.1/live/camera");
      }
      args.to = text;
      return true;
    case kConfig:
      if (text.empty()) return refuse("wants a file");
      args.config = text;
      return true;
    case kProfile:
      // Checks only that the number is in range: parsing ends before main runs a command, so
      // whether the control has a profile of that index is not known yet.
      if (!ParseWholeNumber(text, 0, 999, n)) {
        return refuse("wants a whole number from 0 to 999");
      }
      args.profile = static_cast<int32_t>(n);
      return true;
    // Left for kHeadless, kZoom and kUnregister, which have no value and go to SetFlag. An option
    // with a value but no case above would end up here and be refused without a word, so it needs
    // its case.
    default: return false;
  }
}

// --window and --headless write the same field, so the later one on the line wins. kWindow is here
// although it can have a value, because Parse calls this for it whether or not a size follows.
void SetFlag(const OptionInfo& option, Arguments& args) {
  switch (option.id) {
    case kWindow: args.display = Arguments::Display::kX11; break;
    case kHeadless: args.display = Arguments::Display::kHeadless; break;
    case kZoom: args.zoom = true; break;
    case kUnregister: args.unregister = true; break;
    default: break;
  }
}

}  // namespace

// Reads from left to right and stops at the first help, version or error: "record --help --bogus"
// prints the help, "record --bogus --help" is a usage error. Expects args with its defaults, as
// main passes it, since only what the line names is written.
ParseOutcome Parse(int argc, char** argv, Arguments& args) {
  if (argc < 2) {
    std::fprintf(stderr, "kestrova: no command given (kestrova --help lists them)\n");
    return ParseOutcome::kUsageError;
  }
  const std::string first = argv[1];
  // args.command is still empty at this point, which makes PrintHelp print the tool's help.
  if (first == "--help" || first == "-h") return ParseOutcome::kHelp;
  if (first == "--version") return ParseOutcome::kVersion;
  if (first == "help") {
    if (argc > 3) {
      std::fprintf(stderr, "kestrova: help takes one command, not '%s'\n", argv[3]);
      return ParseOutcome::kUsageError;
    }
    // PrintHelp would answer an unknown name with the help of the whole tool, so it has to be
    // refused here.
    if (argc == 3 && FindCommand(argv[2]) == nullptr) {
      std::fprintf(stderr, "kestrova: unknown command %s (kestrova --help lists them)\n", argv[2]);
      return ParseOutcome::kUsageError;
    }
    if (argc == 3) args.command = argv[2];
    return ParseOutcome::kHelp;
  }
  if (first.rfind('-', 0) == 0) {
    // Without "=" find gives npos and the whole argument is the name; "--size=640x480" gives
    // "--size". The lookup below only picks the message: an option known to the table is in the
    // wrong place, another is unknown.
    const std::string name = first.substr(0, first.find('='));
    if (FindOption(name) != nullptr) {
      std::fprintf(stderr,
                   "kestrova: %s goes after the command (kestrova --help lists the commands)\n",
                   name.c_str());
    } else {
      std::fprintf(stderr, "kestrova: unknown option %s (kestrova --help lists them)\n",
                   name.c_str());
    }
    return ParseOutcome::kUsageError;
  }
  const CommandInfo* command = FindCommand(first);
  if (command == nullptr) {
    std::fprintf(stderr, "kestrova: unknown command %s (kestrova --help lists them)\n",
                 first.c_str());
    return ParseOutcome::kUsageError;
  }
  // Set before the options are read, so that a --help among them gets this command's help.
  args.command = command->name;
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") return ParseOutcome::kHelp;
    if (arg == "--version") return ParseOutcome::kVersion;
    // Commands take no plain arguments; a lone "-" counts as one, and so does an empty argument.
    if (arg.rfind('-', 0) != 0 || arg == "-") {
      std::fprintf(stderr, "kestrova: unexpected argument '%s' (kestrova %s --help)\n", arg.c_str(),
                   command->name);
      return ParseOutcome::kUsageError;
    }
    // --name=value is --name value.
    const size_t equals = arg.rfind("--", 0) == 0 ? arg.find('=') : std::string::npos;
    // npos keeps the whole argument. An argument with a single dash is not split, so "-x=1" is
    // reported in full.
    const std::string name = arg.substr(0, equals);
    const OptionInfo* option = FindOption(name);
    if (option == nullptr) {
      std::fprintf(stderr, "kestrova: unknown option %s (kestrova %s --help lists its options)\n",
                   name.c_str(), command->name);
      return ParseOutcome::kUsageError;
    }
    // Tested before a value is taken, so an option foreign to the command is named as such and not
    // refused over its value.
    if ((command->options & option->id) == 0) {
      std::fprintf(stderr, "kestrova: %s does not take %s (kestrova %s --help lists its options)\n",
                   command->name, name.c_str(), command->name);
      return ParseOutcome::kUsageError;
    }
    if (option->value == nullptr) {
      // Refuses "--zoom=1" and also "--zoom=": it is the "=" that counts, not the text after it.
      if (equals != std::string::npos) {
        std::fprintf(stderr, "kestrova: %s takes no value\n", name.c_str());
        return ParseOutcome::kUsageError;
      }
      SetFlag(*option, args);
      continue;
    }
    if (option->id == kWindow) {
      // The size is optional: every other argument after the command is an
      // option, so one that is not is the size. (--x11 takes none.)
      SetFlag(*option, args);
      std::string size;
      if (equals != std::string::npos) {
        size = arg.substr(equals + 1);
      } else if (name == "--window" && i + 1 < argc && argv[i + 1][0] != '-') {
        size = argv[++i];
      } else {
        // No size was given: the display is chosen and the window's width and height keep what
        // they had. In "preview --window --zoom" the dash of --zoom leads here, and the loop then
        // reads --zoom as an option.
        continue;
      }
      if (!TakeValue(*option, size, args)) return ParseOutcome::kUsageError;
      continue;
    }
    std::string value;
    if (equals != std::string::npos) {
      value = arg.substr(equals + 1);
    } else if (i + 1 < argc) {
      // Takes the next argument as it is, even with a leading dash: "--device -1" reaches
      // TakeValue, which refuses it with the range 0 to 9. The ++i keeps the loop from reading the
      // value again as an option.
      value = argv[++i];
    } else {
      std::fprintf(stderr, "kestrova: %s wants a value\n", name.c_str());
      return ParseOutcome::kUsageError;
    }
    if (!TakeValue(*option, value, args)) return ParseOutcome::kUsageError;
  }
  // Required options are checked only after the loop, since they may come in any order and a
  // --help later on the line should still be answered. An empty string serves as "not given",
  // which works because TakeValue refuses an empty value for each of them.
  if (args.command == "relay" && (args.from.empty() || args.to.empty())) {
    std::fprintf(stderr, "kestrova: relay wants --from URL and --to URL\n");
    return ParseOutcome::kUsageError;
  }
  if (args.command == "serve" && args.config.empty()) {
    std::fprintf(stderr, "kestrova: serve wants --config FILE\n");
    return ParseOutcome::kUsageError;
  }
  if (args.command == "record" && args.file.empty()) {
    std::fprintf(stderr, "kestrova: record wants --file PATH\n");
    return ParseOutcome::kUsageError;
  }
  // Has to wait for the end of the loop too, because --format wmv may follow --profile. Only
  // record is tested: broadcast also takes --profile but has no --format.
  if (args.command == "record" && args.profile && !args.wmv) {
    std::fprintf(stderr, "kestrova: --profile is for --format wmv\n");
    return ParseOutcome::kUsageError;
  }
  return ParseOutcome::kRun;
}

// `command` is what Parse left in args.command: a name from the table, or empty for the help of
// the whole tool.
void PrintHelp(const std::string& command, std::FILE* to) {
  const CommandInfo* info = FindCommand(command);
  if (info != nullptr) {
    PrintCommandHelp(*info, to);
  } else {
    PrintToolHelp(to);
  }
}

}  // namespace kestrova::host
