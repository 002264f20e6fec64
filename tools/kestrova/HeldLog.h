// The platform's log as a command holds it while it waits for an outcome:
// the lines logged on the holding thread (the control's thread, which is
// the host's) are kept rather than printed, so that the command can repeat
// the one that explains its outcome in a line of its own; every other line,
// and those still held when the hold ends, go to the error stream as the
// platform prints them ("kestrova: LEVEL: TEXT").
//
// Threads: a hold belongs to the thread that makes it and holds only that
// thread's lines; lines of other threads pass at once. Holds do not nest.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kestrova::host {

class HeldLog {
 public:
  HeldLog();
  ~HeldLog();
  HeldLog(const HeldLog&) = delete;
  HeldLog& operator=(const HeldLog&) = delete;

  // The text of the first held line at `level` that holds `part`, taken out
  // of the held lines so that it is not printed again; empty when none.
  std::string Take(int level, std::string_view part);
  // The line a command prints when `member` of the control answered FALSE,
  // `outcome` being what the command says of it ("the preview did not
  // start"): the outcome with the guard's clause when the control refused
  // ("... did not start: no preview runs"), the room's own sentence when a
  // room below the control refused and said why (it names what did not
  // start), or the outcome alone when nothing was held. The warning is
  // taken out of the held lines.
  std::string TakeRefusal(std::string_view member, const std::string& outcome);

 private:
  static void OnLine(void* context, int level, const char* text);

  struct Line {
    int level;
    std::string text;
  };
  std::vector<Line> lines_;
};

}  // namespace kestrova::host
