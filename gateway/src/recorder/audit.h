// The commands port with the audit around it: every command that changes a
// unit or the network (outputs, pulse counting, parameters, serial
// settings, a restart, a firmware upload, a search, an address), from every
// side, becomes a row of the history, committed before its completion runs,
// so that a side sends the answer (HTTP, Modbus) or publishes the result
// (MQTT) only once the row is in the file. Reading commands (parameters,
// serial settings) pass through: a client polling a unit's registers would
// otherwise write a row for every poll.
//
// The wait is the store's, not the engine's: the engine's completion hands
// the row to the store and returns; the store's thread runs the side's
// completion after the commit, or after audit_wait_ms, or at once while the
// file fails (the row then waits in the store's audit queue). A command
// refused before it is queued (the unit offline, a search running, the
// gateway stopping) is no exception: its completion, too, runs on the
// store's thread once its row is committed.
//
//   gw::AuditedCommands audited(engine, image, [&] { return recorder.store(); });
//   services.commands = audited;
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "history/store.h"
#include "image/image.h"
#include "port/commands.h"

namespace gw {

class AuditedCommands : public Commands {
 public:
  using StoreOf = std::function<std::shared_ptr<history::Store>()>;
  AuditedCommands(Commands& inner, Image& image, StoreOf store)
      : inner_(inner), image_(image), store_(std::move(store)) {}

  std::uint64_t submit(std::uint32_t unit, Command command, Origin origin,
                       Completion done) override;
  void search(Origin origin, Completion done) override;
  void setIp(const std::uint8_t mac[6], const std::string& ip, Origin origin,
             Completion done) override;
  using Commands::search;
  using Commands::submit;

 private:
  // Fills the entry's side, client and time asked; false when the command is
  // not audited (no store, or the gateway's own command).
  bool begin(const Origin& origin, history::AuditEntry* entry) const;
  // The completion that records the row (entry: who asked, what, when) and
  // runs done once it is committed.
  Completion audited(history::AuditEntry entry, Completion done);

  Commands& inner_;
  Image& image_;
  StoreOf store_;
};

}  // namespace gw
