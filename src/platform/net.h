// Sockets behind one small interface: Winsock on Windows, BSD sockets elsewhere.
// Errors are always reported as Winsock numbers (10060 for a timed-out receive
// on every system), so the library stores and compares the same values
// everywhere. Every call leaves its outcome in lastError(): 0 after success.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qvx::net {

using Socket = std::uintptr_t;
inline constexpr Socket kInvalidSocket = ~static_cast<Socket>(0);

// Winsock error numbers used by the library and reported by this layer,
// X(name, number, text), with the short English text given where the system
// has none. The enum below and sys::winsockErrorName are made from it.
#define QVX_WINSOCK_ERRORS(X) \
  X(kErrInterrupted, 10004, "Interrupted function call.")                       \
  X(kErrBadHandle, 10009, "Bad file handle.")                                   \
  X(kErrAccess, 10013, "Permission denied.")                                    \
  X(kErrFault, 10014, "Bad address.")                                           \
  X(kErrInvalid, 10022, "Invalid argument.")                                    \
  X(kErrTooManySockets, 10024, "Too many open sockets.")                        \
  X(kErrWouldBlock, 10035, "Resource temporarily unavailable.")                 \
  X(kErrInProgress, 10036, "Operation now in progress.")                        \
  X(kErrAlready, 10037, "Operation already in progress.")                       \
  X(kErrNotSocket, 10038, "Socket operation on nonsocket.")                     \
  X(kErrDestRequired, 10039, "Destination address required.")                   \
  X(kErrMsgSize, 10040, "Message too long.")                                    \
  X(kErrProtoType, 10041, "Protocol wrong type for socket.")                    \
  X(kErrNoProtoOpt, 10042, "Bad protocol option.")                              \
  X(kErrProtoNoSupport, 10043, "Protocol not supported.")                       \
  X(kErrOpNotSupp, 10045, "Operation not supported.")                           \
  X(kErrAfNoSupport, 10047, "Address family not supported by protocol family.") \
  X(kErrAddrInUse, 10048, "Address already in use.")                            \
  X(kErrAddrNotAvail, 10049, "Cannot assign requested address.")                \
  X(kErrNetDown, 10050, "Network is down.")                                     \
  X(kErrNetUnreach, 10051, "Network is unreachable.")                           \
  X(kErrNetReset, 10052, "Network dropped connection on reset.")                \
  X(kErrConnAborted, 10053, "Software caused connection abort.")                \
  X(kErrConnReset, 10054, "Connection reset by peer.")                          \
  X(kErrNoBufs, 10055, "No buffer space available.")                            \
  X(kErrIsConn, 10056, "Socket is already connected.")                          \
  X(kErrNotConn, 10057, "Socket is not connected.")                             \
  X(kErrShutdown, 10058, "Cannot send after socket shutdown.")                  \
  X(kErrTimedOut, 10060, "Connection timed out.")                               \
  X(kErrConnRefused, 10061, "Connection refused.")                              \
  X(kErrHostDown, 10064, "Host is down.")                                       \
  X(kErrHostUnreach, 10065, "No route to host.")                                \
  X(kErrNotInitialised, 10093, "Successful WSAStartup not yet performed.")      \
  X(kErrHostNotFound, 11001, "Host not found.")                                 \
  X(kErrTryAgain, 11002, "Nonauthoritative host not found.")                    \
  X(kErrNoRecovery, 11003, "This is a nonrecoverable error.")                   \
  X(kErrNoData, 11004, "Valid name, no data record of requested type.")

enum WinsockError : int {
#define QVX_WINSOCK_ENUM(name, number, text) name = number,
  QVX_WINSOCK_ERRORS(QVX_WINSOCK_ENUM)
#undef QVX_WINSOCK_ENUM
};

// An IPv4 socket address with the 16-byte layout of sockaddr_in: family,
// port in network order, the four octets first octet first, eight zero bytes.
struct Address {
  std::uint16_t family;
  std::uint16_t portBE;
  std::uint8_t ip[4];
  std::uint8_t zero[8];
};
static_assert(sizeof(Address) == 16, "Address must match sockaddr_in");

inline constexpr std::uint16_t kFamilyIPv4 = 2;

Address makeAddress(const std::uint8_t ip[4], std::uint16_t port);
Address makeAddress(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d,
                    std::uint16_t port);
std::uint16_t portOf(const Address& a);
Address withPort(const Address& a, std::uint16_t port);

// Socket layer start and stop (WSAStartup with version 2.0 / WSACleanup),
// counted: the layer is started while there were more startups than
// cleanups. While it is not, opening a socket and resolving a host name fail
// with 10093 on every system.
bool startup();
void cleanup();

// The calling thread's last error as a Winsock number (0 after success).
int lastError();

Socket openUdp();
Socket openTcp();
// 0 on success, -1 on failure (lastError() tells why).
int closeSocket(Socket s);
int shutdownBoth(Socket s);

int setBroadcast(Socket s, int on);
int setReuseAddress(Socket s, int on);
// Every wait in milliseconds that a caller's int reaches is taken the way
// Winsock takes the DWORD it receives: as the value's unsigned 32-bit form,
// so a negative value is a wait of 2^32 + value ms (about 49.7 days).
inline std::uint32_t asWaitMs(int ms) { return static_cast<std::uint32_t>(ms); }
// The DWORD that WSAWaitForMultipleEvents reads as "no limit" (an int of -1).
inline constexpr std::uint32_t kWaitWithoutLimit = 0xFFFFFFFFu;

// Receive and send timeouts (SO_RCVTIMEO, SO_SNDTIMEO) of asWaitMs(ms)
// milliseconds; 0 waits without limit.
int setReceiveTimeout(Socket s, int ms);
int setSendTimeout(Socket s, int ms);
int setBlocking(Socket s, bool blocking);
// TCP_NODELAY: a small send leaves at once instead of waiting until earlier
// data are acknowledged (Nagle's algorithm).
int setNoDelay(Socket s, int on);

int bindTo(Socket s, const Address& local);
int localAddress(Socket s, Address* local);

// Blocking connect: 0 or -1.
int connectBlocking(Socket s, const Address& to);
// Connect bounded by asWaitMs(timeoutMs) milliseconds, the wait of
// WSAWaitForMultipleEvents: 0 looks once without waiting, -1
// (kWaitWithoutLimit) waits until the connect completes or the system gives
// it up. Returns 0 when connected, otherwise an error number (10060 when the
// time ran out). The socket is back in blocking mode afterwards, whatever
// the outcome.
int connectBounded(Socket s, const Address& to, int timeoutMs);

// Byte counts, or -1 on error. A receive that runs into the receive timeout
// reports 10060; a datagram larger than the buffer reports 10040.
int sendBytes(Socket s, const void* data, int length);
int receiveBytes(Socket s, void* buffer, int length);
int sendTo(Socket s, const void* data, int length, const Address& to);
int receiveFrom(Socket s, void* buffer, int length, Address* from);

// Readiness wait of select(): 1 readable, 0 time ran out, -1 error.
// A negative time is an error (10022), as select reports it.
int waitReadable(Socket s, long seconds, long microseconds);


// Dotted IPv4 text (inet_addr rules) to octets; false when it is not one.
bool parseDotted(const char* text, std::uint8_t ip[4]);
// Host-name lookup (gethostbyname), first address of the answer.
// False on failure, with lastError() set.
bool resolveHost(const char* name, std::uint8_t ip[4]);
// Dotted form into 16 bytes (always terminated).
void formatDotted(const std::uint8_t ip[4], char out[16]);

}  // namespace qvx::net
