/**
 * \file Quorvex.hpp
 * \brief The C++ interface: header-only classes over the C functions of Quorvex.h.
 *
 * It calls only the exported C functions, so it works with Quorvex.dll from
 * any C++17 compiler and with libquorvex.so. Every failure throws
 * quorvex::Error, a std::system_error whose code() is in the quorvex error
 * category (its message the English text of the code) and whose original()
 * is the library's own text converted to UTF-8. The error is the calling
 * thread's own (QuorvexGetThreadLastError), read right after the failed
 * call, so threads that drive different units each see their own failures.
 */
#ifndef QUORVEX_HPP
#define QUORVEX_HPP

#include <Quorvex.h>
#include <QuorvexMessages.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

/**
 * \defgroup cxx C++ interface
 * \brief quorvex::Library, quorvex::Slot, quorvex::Unit and quorvex::Error over the C functions.
 *
 * \code
 * quorvex::Library library;                        // QuorvexInit ... QuorvexEnd
 * for (const quorvex::FoundUnit& found : library.search(std::chrono::milliseconds(1000)))
 *   std::cout << found.info.ip << "\n";
 * quorvex::Unit unit = library.connect(0);         // closed when it goes out of scope
 * unit.setOutput(0, true);
 * std::cout << unit.inputs() << "\n";
 * \endcode
 *
 * Every member that calls the library throws quorvex::Error when the call
 * fails; what each call checks, writes and waits for is said by the C
 * function it names. Like the C interface, the objects take no lock: one
 * Unit must not be used by two threads at once.
 * @{
 */

namespace quorvex {

/** The error codes: the library's 0..13 and the socket errors it commonly
 * reports, named as in the list of \ref errors (Errc::NotConnected is 5). */
enum class Errc : int {
  /** \cond internal */
#define QUORVEX_HPP_ENUM(code, name, english, original) name = code,
  QUORVEX_ERROR_LIST(QUORVEX_HPP_ENUM)
#undef QUORVEX_HPP_ENUM
  /** \endcond */
};

/** \cond internal */
namespace detail {

inline const char* englishText(int code) {
  switch (code) {
#define QUORVEX_HPP_TEXT(code, name, english, original) \
  case code:                                            \
    return english;
    QUORVEX_ERROR_LIST(QUORVEX_HPP_TEXT)
#undef QUORVEX_HPP_TEXT
    default:
      return nullptr;
  }
}

inline const char* originalText(int code) {
  switch (code) {
#define QUORVEX_HPP_ORIGINAL(code, name, english, original) \
  case code:                                                \
    return original;
    QUORVEX_ERROR_LIST(QUORVEX_HPP_ORIGINAL)
#undef QUORVEX_HPP_ORIGINAL
    default:
      return "";
  }
}

class Category final : public std::error_category {
 public:
  const char* name() const noexcept override { return "quorvex"; }
  std::string message(int code) const override {
    if (const char* text = englishText(code)) return text;
    if (code >= 10000) return "socket error " + std::to_string(code);
    return "unknown error " + std::to_string(code);
  }
};

// The system's text of a socket error (plain ASCII on Linux; on Windows the
// ANSI code page, whose bytes above 0x7F are kept as they are).
inline std::string systemText(const char* raw) {
  std::string text(raw);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
    text.pop_back();
  }
  return text;
}

}  // namespace detail
/** \endcond */

/** \return The quorvex error category: its name is "quorvex", its messages the English texts. */
inline const std::error_category& category() noexcept {
  static const detail::Category instance;
  return instance;
}

/** An error code of the quorvex category. \param e The code. \return The error_code. */
inline std::error_code make_error_code(Errc e) noexcept {
  return std::error_code(static_cast<int>(e), category());
}

/** A failed call of the library. */
class Error : public std::system_error {
 public:
  /**
   * \param code The last error after the call.
   * \param function The C function that failed.
   * \param original The library's text for the code, as UTF-8.
   */
  Error(int code, std::string function, std::string original)
      : std::system_error(code, category(), function),
        function_(std::move(function)),
        original_(std::move(original)) {}
  /** \return The C function that failed, such as "QuorvexInPio". */
  const std::string& function() const noexcept { return function_; }
  /** \return The library's own text for the code as UTF-8 (Japanese for codes 1..13, the system's text for socket errors). */
  const std::string& original() const noexcept { return original_; }

 private:
  std::string function_;
  std::string original_;
};

/** \cond internal */
namespace detail {

// The calling thread's last error (the per-thread extension, so another
// thread's call cannot overwrite it): the library's original text for its
// own codes, the system's text for socket errors.
[[noreturn]] inline void fail(const char* function) {
  const int code = QuorvexGetThreadLastError();
  std::string original;
  if (code >= 10000) {
    char raw[1024] = {};
    QuorvexGetThreadLastErrorMessage(raw);
    raw[sizeof raw - 1] = '\0';
    original = systemText(raw);
  } else {
    original = originalText(code);
  }
  throw Error(code, function, original);
}

inline int check(int result, const char* function) {
  if (result == 0) fail(function);
  return result;
}

inline int checkIndex(int result, const char* function) {
  if (result < 0) fail(function);
  return result;
}

inline int toMs(std::chrono::milliseconds t) {
  const auto ms = t.count();
  if (ms > 0x7FFFFFFF) return 0x7FFFFFFF;
  if (ms < -0x7FFFFFFF) return -0x7FFFFFFF;
  return static_cast<int>(ms);
}

}  // namespace detail
/** \endcond */

/** A unit's model code (see \ref models); codes outside -1..10 are kept as they are. */
enum class Model : int {
  NotIdentified = -1,  ///< not identified yet
  Code0 = 0,           ///< model 0
  Code1 = 1,           ///< model 1
  Code2 = 2,           ///< model 2
  Code3 = 3,           ///< model 3
  Code4 = 4,           ///< model 4
  Code5 = 5,           ///< model 5
  Code6 = 6,           ///< model 6
  Code7 = 7,           ///< model 7
  Code8 = 8,           ///< model 8
  Code9 = 9,           ///< model 9
  Code10 = 10,         ///< model 10
};

/** The network module's configurable pins. */
enum class Pin : int {
  Pin1 = 1,  ///< pin 1 (functions 0, 4, 5; output with 5)
  Pin2 = 2,  ///< pin 2 (functions 2, 6, 7; output with 7)
  Pin3 = 3,  ///< pin 3 (functions 1, 3, 8, 9; output with 9)
};

/** The parity of the module's serial line, by the codes the module's record holds. */
enum class Parity : int {
  None = 0,   ///< no parity
  Code1 = 1,  ///< parity code 1
  Code2 = 2,  ///< parity code 2
};

/** The edge a pulse counter counts. */
enum class Edge : int {
  Up = 0,    ///< rising edges ("UP" in the trace log)
  Down = 1,  ///< falling edges ("DOWN")
};

/** The module's serial line settings (QuorvexGetSerialParameter, QuorvexSetSerialParameter). */
struct SerialSettings {
  int baudRate = 9600;        ///< bit/s, one of the thirteen rates; 0 reported for an unknown code
  int dataBits = 8;           ///< 8 or 7
  Parity parity = Parity::None;  ///< parity
  int stopBits = 1;           ///< 1 or 2
  int flowControl = 0;        ///< flow-control byte
  std::uint16_t port = 10001;  ///< data port of the tunnel
};

/** The pin function codes and the flag (QuorvexGetCPMode, QuorvexSetCPMode). */
struct PinFunctions {
  std::array<int, 3> codes{};  ///< function codes of pins 1, 2, 3
  int flag = 0;                ///< the record's flag
  /** \param p A pin. \return Its function code. */
  int code(Pin p) const { return codes[static_cast<std::size_t>(static_cast<int>(p) - 1)]; }
};

/** The states of the three pins. */
struct PinStates {
  std::array<bool, 3> on{};  ///< pins 1, 2, 3
  /** \param p A pin. \return Whether it is on. */
  bool operator[](Pin p) const { return on[static_cast<std::size_t>(static_cast<int>(p) - 1)]; }
};

/** The older pulse counting configuration (QuorvexPulseModeGetConfig). */
struct PulseConfig {
  int channel = 0;      ///< counted channel (-1 when the unit names none)
  Edge edge = Edge::Up; ///< counted edge
  int mode = 0;         ///< 0..3
  int detectTime = 0;   ///< 0 or 4..20
};

/** The pulse counting alert (QuorvexPulseModeGetAlart). */
struct PulseAlert {
  int channel = 0;           ///< channel
  int mode = 0;              ///< 0..3
  std::uint32_t value = 0;   ///< 32-bit value
};

/** What search stored about a unit. */
struct UnitInfo {
  std::string ip;                      ///< dotted IPv4 text
  std::array<std::uint8_t, 6> mac{};   ///< MAC address
  int firmwareVersion = 0;             ///< major × 100 + minor × 10
  std::string firmwareType;            ///< two characters, such as "X6"
  int id = 255;                        ///< identifier, 255 while not identified
  Model model = Model::NotIdentified;  ///< model code
};

class Unit;

/**
 * A slot of the unit table, connected or not: what search stored, and the
 * module settings, which need no open connection. Copyable; it owns nothing.
 */
class Slot {
 public:
  /** \param index The slot's index in the table. */
  explicit Slot(int index) : index_(index) {}
  /** \return The slot's index (deviceIndex of the C functions). */
  int index() const { return index_; }

  /** \return What the table holds for the slot (QuorvexGetIpAddress and the other getters). */
  UnitInfo info() const {
    UnitInfo u;
    char ip[16] = {};
    detail::check(QuorvexGetIpAddress(index_, ip), "QuorvexGetIpAddress");
    const void* end = std::memchr(ip, 0, sizeof ip);
    u.ip.assign(ip, end ? static_cast<const char*>(end) - ip : sizeof ip);
    detail::check(QuorvexGetMacAddress(index_, u.mac.data()), "QuorvexGetMacAddress");
    detail::check(QuorvexGetFirmVersion(index_, &u.firmwareVersion), "QuorvexGetFirmVersion");
    char type[2] = {};
    detail::check(QuorvexGetFirmType2(index_, type), "QuorvexGetFirmType2");
    u.firmwareType.assign(type, 2);
    detail::check(QuorvexGetId(index_, &u.id), "QuorvexGetId");
    int model = -1;
    detail::check(QuorvexGetModel(index_, &model), "QuorvexGetModel");
    u.model = static_cast<Model>(model);
    return u;
  }
  /** Sets the unit's timeout T (QuorvexSetTimeOut). \param t The timeout. */
  void setTimeout(std::chrono::milliseconds t) const {
    detail::check(QuorvexSetTimeOut(index_, detail::toMs(t)), "QuorvexSetTimeOut");
  }
  /** Sets the model code (QuorvexSetModel). \param m The model. */
  void setModel(Model m) const {
    detail::check(QuorvexSetModel(index_, static_cast<int>(m)), "QuorvexSetModel");
  }
  /** Asks the unit for its identity (QuorvexRequestIdModel). \return The identifier and the model. */
  std::pair<int, Model> requestIdentity() const {
    int id = 0, model = 0;
    detail::check(QuorvexRequestIdModel(index_, &id, &model), "QuorvexRequestIdModel");
    return {id, static_cast<Model>(model)};
  }
  /** \return The serial settings held for the unit (QuorvexGetSerialParameter). */
  SerialSettings serialSettings() const {
    int rate = 0, bits = 0, parity = 0, stop = 0, flow = 0, port = 0;
    detail::check(QuorvexGetSerialParameter(index_, &rate, &bits, &parity, &stop, &flow, &port),
                  "QuorvexGetSerialParameter");
    SerialSettings s;
    s.baudRate = rate;
    s.dataBits = bits;
    s.parity = static_cast<Parity>(parity);
    s.stopBits = stop;
    s.flowControl = flow;
    s.port = static_cast<std::uint16_t>(port);
    return s;
  }
  /** Rewrites the module's serial settings (QuorvexSetSerialParameter; closes the tunnel). \param s The settings. */
  void setSerialSettings(const SerialSettings& s) const {
    detail::check(QuorvexSetSerialParameter(index_, s.baudRate, s.dataBits,
                                            static_cast<int>(s.parity), s.stopBits, s.flowControl,
                                            s.port),
                  "QuorvexSetSerialParameter");
  }
  /** \return The pin functions held for the unit (QuorvexGetCPMode). */
  PinFunctions pinFunctions() const {
    PinFunctions f;
    detail::check(QuorvexGetCPMode(index_, &f.codes[0], &f.codes[1], &f.codes[2], &f.flag),
                  "QuorvexGetCPMode");
    return f;
  }
  /** Writes the pin functions into the module (QuorvexSetCPMode; closes the tunnel). \param f The codes and flag. */
  void setPinFunctions(const PinFunctions& f) const {
    detail::check(QuorvexSetCPMode(index_, f.codes[0], f.codes[1], f.codes[2], f.flag),
                  "QuorvexSetCPMode");
  }
  /** Restarts the module (QuorvexReset; closes the tunnel). */
  void restart() const { detail::check(QuorvexReset(index_), "QuorvexReset"); }
  /** Switches performance mode (QuorvexSetPerformance; closes the tunnel). \param on On or off. */
  void setPerformance(bool on) const {
    detail::check(QuorvexSetPerformance(index_, on ? 1 : 0), "QuorvexSetPerformance");
  }
  /** Restores the module's factory defaults (QuorvexSetXPortDefault). */
  void restoreFactoryDefaults() const {
    detail::check(QuorvexSetXPortDefault(index_), "QuorvexSetXPortDefault");
  }

 protected:
  /** The slot's index; -1 in a Unit that was moved from. */
  int index_;
};

/** A unit that search found: its slot and what the table held right after the search. */
class FoundUnit : public Slot {
 public:
  /** \param index The slot. \param i What the table holds for it. */
  FoundUnit(int index, UnitInfo i) : Slot(index), info(std::move(i)) {}
  /** What the table held for the unit right after the search. */
  UnitInfo info;
  /** Opens the unit's tunnel (QuorvexConnect). \return The connected unit. */
  Unit connect() const;
};

/**
 * A connected unit: the slot's serial tunnel, closed when the Unit is
 * destroyed (QuorvexClose). Movable, not copyable.
 */
class Unit : public Slot {
 public:
  /** Takes over a slot that a connect opened. \param index The connected slot. */
  explicit Unit(int index) : Slot(index) {}
  Unit(const Unit&) = delete;
  Unit& operator=(const Unit&) = delete;
  /** \param other The unit taken over; it no longer closes anything. */
  Unit(Unit&& other) noexcept : Slot(other.index_) { other.index_ = -1; }
  /** \param other The unit taken over. \return This unit. */
  Unit& operator=(Unit&& other) noexcept {
    if (this != &other) {
      reset();
      index_ = other.index_;
      other.index_ = -1;
    }
    return *this;
  }
  ~Unit() { reset(); }

  /** Closes the tunnel now (QuorvexClose); a moved-from or closed Unit does nothing. */
  void close() {
    if (index_ < 0) return;
    const int index = index_;
    index_ = -1;
    detail::check(QuorvexClose(index), "QuorvexClose");
  }

  // ---- command channel ----
  /** Sends bytes into the tunnel (QuorvexSendSerialData). \param data The bytes. \return The count sent. */
  std::size_t send(const std::vector<std::byte>& data) const {
    return sendRaw(reinterpret_cast<const unsigned char*>(data.data()), data.size());
  }
  /** Sends text bytes into the tunnel (QuorvexSendSerialData). \param data The bytes. \return The count sent. */
  std::size_t send(std::string_view data) const {
    return sendRaw(reinterpret_cast<const unsigned char*>(data.data()), data.size());
  }
  /**
   * One receive from the tunnel (QuorvexReceiveSerialData).
   * \param maxBytes Room for at most this many bytes; 0 returns at once
   *        without a call (a receive of 0 bytes waits on some systems).
   * \return The bytes received; empty when the unit closed the connection.
   */
  std::vector<std::byte> receive(std::size_t maxBytes) const {
    if (maxBytes == 0) return {};
    std::vector<std::byte> out(maxBytes);
    const int n = QuorvexReceiveSerialData(index_, reinterpret_cast<unsigned char*>(out.data()),
                                           clampSize(maxBytes));
    if (n == 0 && QuorvexGetThreadLastError() != 0) detail::fail("QuorvexReceiveSerialData");
    out.resize(static_cast<std::size_t>(n > 0 ? n : 0));
    return out;
  }

  // ---- digital I/O ----
  /** \param channel Input channel. \return Its state (QuorvexInPio). */
  bool input(int channel) const {
    int v = 0;
    detail::check(QuorvexInPio(index_, channel, &v), "QuorvexInPio");
    return v != 0;
  }
  /** \return All inputs, bit k = channel k (QuorvexInPioAll). */
  int inputs() const {
    int v = 0;
    detail::check(QuorvexInPioAll(index_, &v), "QuorvexInPioAll");
    return v;
  }
  /** Sets one output (QuorvexOutPio). \param channel Output channel. \param on Its new state. */
  void setOutput(int channel, bool on) const {
    detail::check(QuorvexOutPio(index_, channel, on ? 1 : 0), "QuorvexOutPio");
  }
  /** Sets all outputs (QuorvexOutPioAll). \param bits Bit k = channel k. */
  void setOutputs(int bits) const { detail::check(QuorvexOutPioAll(index_, bits), "QuorvexOutPioAll"); }
  /** \param channel Output channel. \return Its state as read back (QuorvexGetOut). */
  bool output(int channel) const {
    int v = 0;
    detail::check(QuorvexGetOut(index_, channel, &v), "QuorvexGetOut");
    return v != 0;
  }
  /** \return All outputs as read back, bit k = channel k (QuorvexGetOutAll). */
  int outputs() const {
    int v = 0;
    detail::check(QuorvexGetOutAll(index_, &v), "QuorvexGetOutAll");
    return v;
  }

  // ---- configurable pins ----
  /** \return The states of the module's pins (QuorvexInCP). */
  PinStates pins() const {
    int a = 0, b = 0, c = 0;
    detail::check(QuorvexInCP(index_, &a, &b, &c), "QuorvexInCP");
    PinStates s;
    s.on = {a != 0, b != 0, c != 0};
    return s;
  }
  /** Sets the states of the module's pins (QuorvexOutCP). \param s The three states. */
  void setPins(const PinStates& s) const {
    detail::check(QuorvexOutCP(index_, s.on[0], s.on[1], s.on[2]), "QuorvexOutCP");
  }

  // ---- firmware ----
  /**
   * Loads raw firmware in two-byte steps (QuorvexPicFirmwareUpdate); an odd
   * last byte is padded with 0xFF.
   * \param startAddress Shown in the trace log only.
   * \param data The firmware bytes.
   */
  void updateFirmware(int startAddress, const std::vector<std::byte>& data) const {
    std::vector<std::byte> even(data);
    if (even.size() % 2) even.push_back(std::byte{0xFF});
    detail::check(QuorvexPicFirmwareUpdate(index_, startAddress,
                                           reinterpret_cast<const unsigned char*>(even.data()),
                                           clampSize(even.size() / 2)),
                  "QuorvexPicFirmwareUpdate");
  }
  /** Loads firmware from Intel HEX text (QuorvexPicFirmwareUpdateIntelHex). \param hexText The text. */
  void updateFirmwareIntelHex(const std::string& hexText) const {
    detail::check(QuorvexPicFirmwareUpdateIntelHex(index_, hexText.c_str()),
                  "QuorvexPicFirmwareUpdateIntelHex");
  }

  // ---- unit parameters ----
  /** \param v Disconnection time 0..15 (QuorvexSetDisconnectionTime). */
  void setDisconnectionTime(int v) const { set(QuorvexSetDisconnectionTime, v, "QuorvexSetDisconnectionTime"); }
  /** \return The disconnection time (QuorvexGetDisconnectionTime). */
  int disconnectionTime() const { return get(QuorvexGetDisconnectionTime, "QuorvexGetDisconnectionTime"); }
  /** \param v Notice time 0..4 (QuorvexSetNoticeTime). */
  void setNoticeTime(int v) const { set(QuorvexSetNoticeTime, v, "QuorvexSetNoticeTime"); }
  /** \return The notice time (QuorvexGetNoticeTime). */
  int noticeTime() const { return get(QuorvexGetNoticeTime, "QuorvexGetNoticeTime"); }
  /** \param v Resend wait time 1..15 (QuorvexSetResendWaitTime). */
  void setResendWaitTime(int v) const { set(QuorvexSetResendWaitTime, v, "QuorvexSetResendWaitTime"); }
  /** \return The resend wait time (QuorvexGetResendWaitTime). */
  int resendWaitTime() const { return get(QuorvexGetResendWaitTime, "QuorvexGetResendWaitTime"); }
  /** \param v Input detect time 4..20 (QuorvexSetDiDetectTime). */
  void setInputDetectTime(int v) const { set(QuorvexSetDiDetectTime, v, "QuorvexSetDiDetectTime"); }
  /** \return The input detect time (QuorvexGetDiDetectTime). */
  int inputDetectTime() const { return get(QuorvexGetDiDetectTime, "QuorvexGetDiDetectTime"); }
  /** \param v Input mail logic 0..31 (QuorvexSetDiMailLogic). */
  void setInputMailLogic(int v) const { set(QuorvexSetDiMailLogic, v, "QuorvexSetDiMailLogic"); }
  /** \return The input mail logic (QuorvexGetDiMailLogic). */
  int inputMailLogic() const { return get(QuorvexGetDiMailLogic, "QuorvexGetDiMailLogic"); }
  /** \param v Input mail enable bits 0..31 (QuorvexSetDiMailEnable). */
  void setInputMailEnable(int v) const { set(QuorvexSetDiMailEnable, v, "QuorvexSetDiMailEnable"); }
  /** \return The input mail enable bits (QuorvexGetDiMailEnable). */
  int inputMailEnable() const { return get(QuorvexGetDiMailEnable, "QuorvexGetDiMailEnable"); }

  // ---- automatic switching ----
  /** \param on Automatic output switching on or off (QuorvexSetAutoSwitchingActive). */
  void setAutoSwitching(bool on) const {
    detail::check(QuorvexSetAutoSwitchingActive(index_, on ? 1 : 0), "QuorvexSetAutoSwitchingActive");
  }
  /** \return Whether automatic output switching is on (QuorvexGetAutoSwitchingActive). */
  bool autoSwitching() const {
    return get(QuorvexGetAutoSwitchingActive, "QuorvexGetAutoSwitchingActive") != 0;
  }
  /** \param t Switching time, rounded up to the unit's table (QuorvexSetAutoSwitchingTime). */
  void setAutoSwitchingTime(std::chrono::milliseconds t) const {
    detail::check(QuorvexSetAutoSwitchingTime(index_, detail::toMs(t)), "QuorvexSetAutoSwitchingTime");
  }
  /** \return The switching time (QuorvexGetAutoSwitchingTime). */
  std::chrono::milliseconds autoSwitchingTime() const {
    return std::chrono::milliseconds(get(QuorvexGetAutoSwitchingTime, "QuorvexGetAutoSwitchingTime"));
  }
  /** \param mask Outputs that switch, bits 0..4 (QuorvexSetAutoSwitchingPio). */
  void setAutoSwitchingOutputs(int mask) const {
    detail::check(QuorvexSetAutoSwitchingPio(index_, mask), "QuorvexSetAutoSwitchingPio");
  }
  /** \return The outputs that switch (QuorvexGetAutoSwitchingPio). */
  int autoSwitchingOutputs() const { return get(QuorvexGetAutoSwitchingPio, "QuorvexGetAutoSwitchingPio"); }

  // ---- pulse counting ----
  /** \param on Pulse mode on or off (QuorvexPulseModeOn, QuorvexPulseModeOff). */
  void setPulseMode(bool on) const {
    if (on) {
      detail::check(QuorvexPulseModeOn(index_), "QuorvexPulseModeOn");
    } else {
      detail::check(QuorvexPulseModeOff(index_), "QuorvexPulseModeOff");
    }
  }
  /** \return Whether pulse mode is on (QuorvexPulseModeGetState). */
  bool pulseMode() const { return get(QuorvexPulseModeGetState, "QuorvexPulseModeGetState") != 0; }
  /** \param on Continuous mode on or off (QuorvexPulseModeContinuesOn, QuorvexPulseModeContinuesOff). */
  void setContinuousMode(bool on) const {
    if (on) {
      detail::check(QuorvexPulseModeContinuesOn(index_), "QuorvexPulseModeContinuesOn");
    } else {
      detail::check(QuorvexPulseModeContinuesOff(index_), "QuorvexPulseModeContinuesOff");
    }
  }
  /** \return Whether continuous mode is on (QuorvexPulseModeContinuesGetState). */
  bool continuousMode() const {
    return get(QuorvexPulseModeContinuesGetState, "QuorvexPulseModeContinuesGetState") != 0;
  }
  /** \return The 16-bit count, -1 on overflow (QuorvexPulseModeGetCount). */
  int pulseCount() const { return get(QuorvexPulseModeGetCount, "QuorvexPulseModeGetCount"); }
  /** \param channel 0..4. \return The channel's 32-bit count (QuorvexPulseModeGetCount2). */
  std::uint32_t pulseCount(int channel) const {
    int v = 0;
    detail::check(QuorvexPulseModeGetCount2(index_, channel, &v), "QuorvexPulseModeGetCount2");
    return static_cast<std::uint32_t>(v);
  }
  /** Sets the older configuration (QuorvexPulseModeSetConfig). \param c The configuration. */
  void setPulseConfig(const PulseConfig& c) const {
    detail::check(QuorvexPulseModeSetConfig(index_, c.channel, static_cast<int>(c.edge), c.mode,
                                            c.detectTime),
                  "QuorvexPulseModeSetConfig");
  }
  /** \return The older configuration (QuorvexPulseModeGetConfig). */
  PulseConfig pulseConfig() const {
    int channel = 0, edge = 0, mode = 0, detect = 0;
    detail::check(QuorvexPulseModeGetConfig(index_, &channel, &edge, &mode, &detect),
                  "QuorvexPulseModeGetConfig");
    PulseConfig c;
    c.channel = channel;
    c.edge = edge ? Edge::Down : Edge::Up;
    c.mode = mode;
    c.detectTime = detect;
    return c;
  }
  /** Sets the newer unit-wide configuration (QuorvexPulseModeSetConfig2). \param mode 0..3. \param detectTime 0 or 4..20. */
  void setPulseConfig2(int mode, int detectTime) const {
    detail::check(QuorvexPulseModeSetConfig2(index_, mode, detectTime), "QuorvexPulseModeSetConfig2");
  }
  /** \return The newer unit-wide mode and detect time (QuorvexPulseModeGetConfig2). */
  std::pair<int, int> pulseConfig2() const {
    int mode = 0, detect = 0;
    detail::check(QuorvexPulseModeGetConfig2(index_, &mode, &detect), "QuorvexPulseModeGetConfig2");
    return {mode, detect};
  }
  /** Sets a channel's counting (QuorvexPulseModeSetConfigChannel). \param channel 0..4. \param enable Count on it. \param edge Its edge. */
  void setPulseChannel(int channel, bool enable, Edge edge) const {
    detail::check(QuorvexPulseModeSetConfigChannel(index_, channel, enable ? 1 : 0,
                                                   static_cast<int>(edge)),
                  "QuorvexPulseModeSetConfigChannel");
  }
  /** \param channel 0..4. \return Whether it counts, and its edge (QuorvexPulseModeGetConfigChannel). */
  std::pair<bool, Edge> pulseChannel(int channel) const {
    int enable = 0, edge = 0;
    detail::check(QuorvexPulseModeGetConfigChannel(index_, channel, &enable, &edge),
                  "QuorvexPulseModeGetConfigChannel");
    return {enable != 0, edge ? Edge::Down : Edge::Up};
  }
  /** Sets the alert (QuorvexPulseModeSetAlart). \param a Channel, mode and value. */
  void setPulseAlert(const PulseAlert& a) const {
    detail::check(QuorvexPulseModeSetAlart(index_, a.channel, a.mode, a.value),
                  "QuorvexPulseModeSetAlart");
  }
  /** \return The alert (QuorvexPulseModeGetAlart). */
  PulseAlert pulseAlert() const {
    int channel = 0, mode = 0;
    unsigned int value = 0;
    detail::check(QuorvexPulseModeGetAlart(index_, &channel, &mode, &value), "QuorvexPulseModeGetAlart");
    PulseAlert a;
    a.channel = channel;
    a.mode = mode;
    a.value = value;
    return a;
  }

 private:
  static int clampSize(std::size_t n) { return n > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(n); }
  std::size_t sendRaw(const unsigned char* data, std::size_t length) const {
    const int n = QuorvexSendSerialData(index_, data, clampSize(length));
    if (n == 0 && (length > 0 || QuorvexGetThreadLastError() != 0)) detail::fail("QuorvexSendSerialData");
    return static_cast<std::size_t>(n);
  }
  int get(int(QUORVEX_CALL* function)(int, int*), const char* name) const {
    int v = 0;
    detail::check(function(index_, &v), name);
    return v;
  }
  void set(int(QUORVEX_CALL* function)(int, int), int v, const char* name) const {
    detail::check(function(index_, v), name);
  }
  void reset() noexcept {
    if (index_ >= 0) QuorvexClose(index_);
    index_ = -1;
  }
};

inline Unit FoundUnit::connect() const {
  return Unit(detail::checkIndex(QuorvexConnect(index_), "QuorvexConnect"));
}

/**
 * The library in use: QuorvexInit on construction, QuorvexEnd on
 * destruction (which closes every tunnel still open). Not copyable. Keep
 * one at a time, and let Units go before it: its end ends the library for
 * every object of the process.
 */
class Library {
 public:
  /** Starts the library (QuorvexInit). */
  Library() {
    if (!QuorvexInit()) throw Error(QuorvexGetThreadLastError(), "QuorvexInit", "");
  }
  ~Library() { QuorvexEnd(); }
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;

  /** \return The library's version number, 128 (QuorvexGetDllVersion). */
  static int version() { return QuorvexGetDllVersion(); }
  /** Sets the trace log categories (QuorvexSetLogLevel). \param mask Sum of QUORVEX_LOG_* values. */
  void setLogLevel(int mask) const { QuorvexSetLogLevel(mask); }
  /** Chooses the units search identifies (QuorvexSetAutoRequestIdModel). \param enable On or off. \param port Their data port. */
  void setAutoIdentify(bool enable, std::uint16_t port = 10003) const {
    detail::check(QuorvexSetAutoRequestIdModel(enable ? 1 : 0, port), "QuorvexSetAutoRequestIdModel");
  }

  /**
   * Searches by broadcast (QuorvexSearch). Finding no unit is an empty
   * result, not an error.
   * \param wait Quiet time that ends the search.
   * \return The units found, each with what the table holds for it.
   */
  std::vector<FoundUnit> search(std::chrono::milliseconds wait) const {
    const int n = detail::checkIndex(QuorvexSearch(detail::toMs(wait)), "QuorvexSearch");
    std::vector<FoundUnit> units;
    units.reserve(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) units.emplace_back(i, Slot(i).info());
    return units;
  }
  /** \param index A found slot. \return It connected (QuorvexConnect). */
  Unit connect(int index) const {
    return Unit(detail::checkIndex(QuorvexConnect(index), "QuorvexConnect"));
  }
  /** \param id Identifier. \param model Model. \return The first found unit with both, connected (QuorvexConnectByIdModel). */
  Unit connect(int id, Model model) const {
    return Unit(detail::checkIndex(QuorvexConnectByIdModel(id, static_cast<int>(model)),
                                   "QuorvexConnectByIdModel"));
  }
  /** \param ip Dotted text, compared exactly. \return The found unit, connected (QuorvexConnectByIpAddress). */
  Unit connectByIp(const std::string& ip) const {
    return Unit(detail::checkIndex(QuorvexConnectByIpAddress(ip.c_str()), "QuorvexConnectByIpAddress"));
  }
  /** \param mac MAC address. \return The found unit, connected (QuorvexConnectByMacAddress). */
  Unit connectByMac(const std::array<std::uint8_t, 6>& mac) const {
    return Unit(detail::checkIndex(QuorvexConnectByMacAddress(mac.data()), "QuorvexConnectByMacAddress"));
  }
  /** \param host Address or name. \param timeout Its T. \return The unit, added to the table and connected (QuorvexConnectDirect). */
  Unit connectDirect(const std::string& host, std::chrono::milliseconds timeout) const {
    return Unit(detail::checkIndex(QuorvexConnectDirect(host.c_str(), detail::toMs(timeout)),
                                   "QuorvexConnectDirect"));
  }
  /**
   * Reaches a unit through a masquerading router (QuorvexConnectOverIPMasquerade).
   * \param host The router. \param timeout T. \param configPort Forwarded configuration port.
   * \param dataPort Data port, 0 for the unit's own. \param cpPort Pin service port.
   * \return The unit, added to the table and connected.
   */
  Unit connectVia(const std::string& host, std::chrono::milliseconds timeout,
                  std::uint16_t configPort, std::uint16_t dataPort = 0,
                  std::uint16_t cpPort = 30704) const {
    return Unit(detail::checkIndex(QuorvexConnectOverIPMasquerade(host.c_str(), detail::toMs(timeout),
                                                                  dataPort, cpPort, configPort),
                                   "QuorvexConnectOverIPMasquerade"));
  }
  /**
   * Assigns an address by broadcast (QuorvexSetIpAddress).
   * \param macByte5 Fifth MAC byte. \param macByte6 Sixth MAC byte. \param ip The four octets.
   */
  void assignAddress(std::uint8_t macByte5, std::uint8_t macByte6,
                     const std::array<std::uint8_t, 4>& ip) const {
    detail::check(QuorvexSetIpAddress(macByte5, macByte6, ip[0], ip[1], ip[2], ip[3]),
                  "QuorvexSetIpAddress");
  }
  /** Assigns an address to the first module that answers (QuorvexFirstFoundSetIpAddress). \param wait Quiet time. \param ip The four octets. */
  void assignAddressToFirst(std::chrono::milliseconds wait, const std::array<std::uint8_t, 4>& ip) const {
    const int r = QuorvexFirstFoundSetIpAddress(detail::toMs(wait), ip[0], ip[1], ip[2], ip[3]);
    if (r != 1) detail::fail("QuorvexFirstFoundSetIpAddress");
  }
};

}  // namespace quorvex

/** \cond internal */
namespace std {
template <>
struct is_error_code_enum<quorvex::Errc> : true_type {};
}  // namespace std
/** \endcond */

/** @} */

#endif  // QUORVEX_HPP
