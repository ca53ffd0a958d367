// firmware: loads an Intel HEX file into the unit's microcontroller, with a
// progress bar on a terminal and progress lines otherwise.
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "Quorvex.h"
#include "cli.h"
#include "commands.h"
#include "text.h"

namespace qcli {

namespace {

// Progress display, fed by the library's callback on this thread.
struct Progress {
  std::FILE* stream = nullptr;  // nullptr: nothing shown
  bool bar = false;
  int lastShown = -1;  // percent (lines: tens of percent)
  int total = 0;
  int calls = 0;
  int lastDone = 0;
  int missing = 0;  // steps of blocks that ended before all their steps were sent
};

void show(Progress& p, int done, int total) {
  if (!p.stream) return;
  const int percent = total > 0 ? static_cast<int>(100LL * done / total) : 100;
  if (p.bar) {
    if (percent == p.lastShown) return;
    p.lastShown = percent;
    const int width = 40;
    const int filled = percent * width / 100;
    std::string text = "\r[" + std::string(static_cast<std::size_t>(filled), '#') +
                       std::string(static_cast<std::size_t>(width - filled), '.') + "] ";
    char tail[48];
    std::snprintf(tail, sizeof tail, "%3d%%  %d/%d steps", percent, done, total);
    writeText(p.stream, text + tail);
    return;
  }
  const int step = percent / 10 * 10;
  if (step == p.lastShown) return;
  p.lastShown = step;
  char text[64];
  std::snprintf(text, sizeof text, "firmware: %d%% (%d/%d steps)\n", step, done, total);
  writeText(p.stream, text);
}

void QUORVEX_CALL onProgress(int done, int total, void* context) {
  Progress& p = *static_cast<Progress*>(context);
  // Within a block the count rises by one per step; a block that starts
  // further on than the last count shows that the one before it broke off
  // (the library reports only the last block's result).
  if (done > p.lastDone + 1) p.missing += done - p.lastDone;
  p.lastDone = done;
  p.total = total;
  ++p.calls;
  show(p, done, total);
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw UsageError{"cannot read the firmware file '" + path + "'"};
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void load(Session& s, Report& r, const std::string& path, const std::string& hex) {
  Progress p;
  if (!r.json()) {
    p.stream = stdout;
    p.bar = isTerminal(stdout);
  } else if (isTerminal(stderr)) {
    p.stream = stderr;
    p.bar = true;
  }
  r.line("loading " + path + " into unit " + std::to_string(s.slot()));
  QuorvexSetFirmwareProgress(onProgress, &p);
  const int ok = QuorvexPicFirmwareUpdateIntelHex(s.slot(), hex.c_str());
  QuorvexSetFirmwareProgress(nullptr, nullptr);
  if (p.bar && p.lastShown >= 0) writeText(p.stream, "\n");
  if (!ok) s.fail("QuorvexPicFirmwareUpdateIntelHex");
  if (p.calls > 0 && (p.missing > 0 || p.lastDone < p.total)) {
    throw Failure{"QuorvexPicFirmwareUpdateIntelHex: the last block loaded, but " +
                  std::to_string(p.missing + p.total - p.lastDone) + " of " +
                  std::to_string(p.total) + " steps of earlier blocks were not sent"};
  }
  if (p.calls == 0) {
    r.line("nothing sent: the unit's model takes no firmware update");
  } else {
    r.line("firmware loaded: " + std::to_string(p.total) + " steps");
  }
  r.doc()["file"] = path;
  r.doc()["steps"] = p.total;
  r.doc()["loaded"] = p.calls > 0;
}

}  // namespace

Plan planFirmware(Args& args, const Globals&) {
  const std::string path = args.next("FILE.hex");
  args.done();
  const std::string hex = readFile(path);
  return Plan{Need::Connected, [path, hex](Session& s, Report& r) { load(s, r, path, hex); }, {}};
}

}  // namespace qcli
