/**
 * \file Quorvex.h
 * \brief Find, configure and drive VORTX Ethernet digital-I/O units: the C interface.
 *
 * Every function returns a 32-bit signed int. Most return 1 for success and
 * 0 for failure; QuorvexSearch returns the number of units found or -1; the
 * connect functions return the slot index or -1; the serial data functions
 * return byte counts. The reason for a failure is kept in one process-wide
 * last-error value (QuorvexGetLastError): a library code 0..13 or a socket
 * layer error number (10000 and above, Winsock numbers on every system).
 * Each thread also has its own copy (QuorvexGetThreadLastError, an
 * extension): the error of the last call made by that thread. The codes and
 * their texts are listed on the page \ref errors.
 *
 * Units are named by their slot index (deviceIndex, 0..255) in the table that
 * the last QuorvexSearch filled. Buffers are owned by the caller; their sizes
 * are not passed, each function says how much it writes.
 *
 * Terms used throughout:
 * - **T**, the unit's timeout: the slot's network timeout in milliseconds
 *   (1000 after a search, the timeout argument after a masquerade connect,
 *   or what QuorvexSetTimeOut stored). It bounds every TCP connect to the
 *   unit and every single send and receive on a socket opened for it. A T
 *   of 0 or less makes bounded connects give up at once with 10060 (unless
 *   they complete at once) and lets receives wait without limit.
 * - **Found-unit check**: not initialised gives 1; an index at or above the
 *   number of units found (256 and more included) gives 3; a negative index
 *   gives 6. No open connection is needed.
 * - **Connected-unit check**: not initialised gives 1; an index outside
 *   0..255 gives 6; a slot that is not connected gives 5. The number of
 *   units found is not consulted.
 * - **Exchange**: one command to the unit's microcontroller over the open
 *   serial tunnel: waiting input is discarded (1 ms of quiet ends that), the
 *   command is sent (at most T), and the reply of a fixed length is read
 *   with at most 100 receives of at most T each, 10 ms apart. One exchange
 *   blocks at most 101 × T + 1.3 s; a silent unit fails after T with 10060,
 *   a unit that closed the connection fails after about 1 s with code 0.
 *   A send failure is the socket's error; a reply that does not echo the
 *   command gives 9. Nothing is retried and the connection stays open.
 * - **Presets**: the getters marked so write 0 (or an empty text) into their
 *   output before any test, so a failed call leaves 0 there; every other
 *   output is written only on success.
 * - A null pointer where a function must write fails with 6 after the
 *   entry check, unless the function says otherwise.
 *
 * Threads and the lock: the library starts no threads; every function runs
 * on the caller's thread and returns when its work is done. Different units
 * may be driven from different threads at the same time, one thread per unit
 * at a time: two threads must not drive the same unit at once, since the
 * exchanges of one unit share its connection. The library has one lock,
 * tableLock: only QuorvexSearch (for its whole run) and the connect functions
 * (while they open the connection, or add the unit to the table and
 * connect) take it, so a search never overlaps a connect or another search.
 * No other function takes it, and nothing keeps a per-unit call from using a
 * slot while a search clears the table and closes every connection: run
 * searches while no other thread works on the units, then hand the units
 * out again. QuorvexInit and QuorvexEnd run while no other call is in
 * progress. QuorvexGetLastError reads one value that every thread's calls
 * write; under threads read QuorvexGetThreadLastError instead.
 *
 * Stack: QuorvexPicFirmwareUpdateIntelHex keeps its block buffer (64 KiB)
 * on the calling thread's stack, so that uploads on different threads share
 * nothing and nothing is allocated; a thread that calls it needs a stack of
 * at least 256 KiB (the default thread stacks, 1 MiB on Windows and 8 MiB on
 * Linux, are ample).
 */
#ifndef QUORVEX_H
#define QUORVEX_H

/**
 * \defgroup build Calling convention and constants
 * \brief How the functions are declared, and the constants of the interface.
 *
 * On Windows every function is `__stdcall` and exported from Quorvex.dll
 * under its undecorated name (include/Quorvex.def lists them); on Linux the
 * shared library libquorvex.so exports the same names with the platform's
 * standard convention.
 * @{
 */

#if defined(_WIN32)
/** The calling convention of every function: `__stdcall` on Windows, the standard one elsewhere. */
#define QUORVEX_CALL __stdcall
/** What marks a function as exported; empty for callers. */
#define QUORVEX_API
#elif defined(QUORVEX_BUILDING_LIBRARY)
#define QUORVEX_CALL
#define QUORVEX_API __attribute__((visibility("default")))
#else
#define QUORVEX_CALL
#define QUORVEX_API
#endif

/** Library version reported by QuorvexGetDllVersion. */
#define QUORVEX_DLL_VERSION 128

/** Trace log category 1: a call line with the function's name on every entry. */
#define QUORVEX_LOG_CALL 1
/** Trace log category 2: a result line on every success. */
#define QUORVEX_LOG_RESULT 2
/** Trace log category 4: the byte exchanges with the unit. */
#define QUORVEX_LOG_TRACE 4
/** Trace log category 8: failed exchanges ("... send error.", "... recv error.", "... chk error."). */
#define QUORVEX_LOG_ERROR 8

/** @} */

#ifdef __cplusplus
extern "C" {
#endif

/**
 * \defgroup lifecycle Lifecycle and errors
 * \brief Starting and ending the library, its version, the trace log and the last error.
 *
 * QuorvexInit starts a period of use and QuorvexEnd ends it; most other
 * functions fail with 1 outside such a period. The functions of this group
 * work in every state (before QuorvexInit and after QuorvexEnd too), take no
 * lock and never block on the network. Except for QuorvexInit they leave
 * the last error as it is, so it can be read after any failure.
 *
 * The trace log "QuorvexLog.csv" in the current directory receives one line
 * per event of the categories that QuorvexSetLogLevel enables; the line
 * formats are on the page \ref tracelog.
 * @{
 */

/**
 * \brief Starts the socket layer and resets the library state.
 *
 * Sets the number of units found to 0, the log mask to 0 and identification
 * during search on for data port 10003; the unit table keeps its contents
 * but no slot counts as found. Calling it again without QuorvexEnd resets
 * the state again; the socket layer is started and the lock created only
 * once, and one QuorvexEnd undoes them.
 *
 * \return 1; 0 when the socket layer cannot be started (nothing changes,
 *         not even the last error).
 * \par Errors
 *   None of its own: on success the last error is 0.
 * \par Blocking
 *   Does not wait.
 * \par Lock
 *   Creates tableLock. Call it before any other thread uses the library.
 */
QUORVEX_API int QUORVEX_CALL QuorvexInit(void);

/**
 * \brief Closes every open tunnel and stops the socket layer.
 *
 * Each connected slot below the number of units found is closed with
 * QuorvexClose; then the number of units found becomes 0, the library is
 * no longer initialised, the socket layer is stopped and tableLock deleted.
 * Without a preceding QuorvexInit it is harmless.
 *
 * \return Always 1.
 * \par Errors
 *   Sets no code itself; the closes it makes leave theirs (0 after a
 *   successful close).
 * \par Blocking
 *   Up to 4.5 s for each connected slot whose socket cannot be closed at
 *   once (QuorvexClose); otherwise it does not wait.
 * \par Lock
 *   Deletes tableLock. No other call may run beside it.
 */
QUORVEX_API int QUORVEX_CALL QuorvexEnd(void);

/**
 * \brief The library's version number.
 * \return Always 128 (#QUORVEX_DLL_VERSION), in every state.
 * \par Errors
 *   None; the last error is left as it is.
 * \par Blocking
 *   Does not wait.
 * \par Lock
 *   None; may run beside anything.
 */
QUORVEX_API int QUORVEX_CALL QuorvexGetDllVersion(void);

/**
 * \brief Sets the trace log categories.
 *
 * The mask is stored before the result line "QuorvexSetLogLevel:2" is
 * written, so that line appears only when the new mask holds
 * #QUORVEX_LOG_RESULT. QuorvexInit resets the mask to 0: set it after
 * QuorvexInit.
 *
 * \param logMask Sum of the QUORVEX_LOG_* values (0 switches the log off).
 * \return Always 1, in every state.
 * \par Errors
 *   None; the last error is left as it is.
 * \par Blocking
 *   Does not wait.
 * \par Lock
 *   None; may run beside anything.
 */
QUORVEX_API int QUORVEX_CALL QuorvexSetLogLevel(int logMask);

/**
 * \brief The code of the last failure.
 * \return The last error: 0, a library code 1..13 (see \ref errors) or a
 *         socket layer error number from 10000 on. Reading does not clear it.
 * \par Errors
 *   None; the last error is left as it is.
 * \par Blocking
 *   Does not wait.
 * \par Lock
 *   None. The value is shared by all threads.
 */
QUORVEX_API int QUORVEX_CALL QuorvexGetLastError(void);

/**
 * \brief Copies the message of the last error into a buffer.
 *
 * Codes 0..13 give the library's Japanese texts in code page 932 (code 0
 * the empty text; at most 71 bytes with the terminator). Codes from 10000 on
 * give the system's text for that socket error, kept with any line end the
 * system put at its end, cut at 511 bytes; on Linux, and under Wine where
 * the system has none, a short English text. Codes 14..9999 and negative
 * values give the empty text.
 *
 * \param text Caller's buffer of at least 512 bytes: receives the text and
 *        its terminator. A null pointer receives nothing.
 * \return Always 1, in every state.
 * \par Errors
 *   None; the last error is left as it is.
 * \par Blocking
 *   Does not wait (the system's message table is read).
 * \par Lock
 *   None.
 */
QUORVEX_API int QUORVEX_CALL QuorvexGetLastErrorMessage(char *text);

/** @} */

/**
 * \defgroup search Search and connections
 * \brief Filling the unit table by broadcast, opening and closing the serial tunnel.
 *
 * QuorvexSearch broadcasts the discovery query to 255.255.255.255, UDP port
 * 30718, and fills the table with one slot per module that answers; each
 * unit's module settings are then read, and units whose data port is 10003
 * (by default) are identified. A connect opens the TCP connection to the
 * unit's data port (the serial tunnel) that every microcontroller function
 * needs; a unit not yet identified is identified first over a short
 * connection of its own. QuorvexConnectOverIPMasquerade and
 * QuorvexConnectDirect reach a unit by address, without broadcast, and
 * append it to the table.
 *
 * Search and the connects hold tableLock, so they never overlap each other.
 * No other function takes it: a search clears the table and closes every
 * connection, so run it while no other thread works on the units.
 * @{
 */

/**
 * \brief Broadcasts the discovery query and fills the unit table.
 *
 * First every connected slot is closed and all 256 slots are marked not
 * connected, not identified (identifier 255, model -1), with T = 1000 and
 * generation 0. Replies are collected until waitMs passes without one; the
 * first 256 are kept, later ones read and dropped. Then each unit's module
 * settings are read over the same socket; a unit that does not answer them
 * is dropped from the table (the units after it move down). Units whose data
 * port is the identification port (QuorvexSetAutoRequestIdModel) are
 * identified with QuorvexRequestIdModel.
 *
 * \param waitMs Quiet time in milliseconds that ends the collection, also the
 *        time each settings query waits for its reply. Use a positive value.
 * \return The number of units now in the table (0 or more), or -1. A result
 *         of 0 or more is a success even when the last error is not 0.
 * \par Errors
 *   - 1: not initialised (-1, the table untouched).
 *   - 2: no unit answered and nothing else set a code (result 0).
 *   - 7: a unit's module settings could not be read; it was dropped.
 *   - a code of QuorvexClose or QuorvexRequestIdModel: a close during the
 *     reset, or an identification, failed (the unit stays unidentified).
 *   - socket error: the UDP socket cannot be created, or the readiness wait
 *     fails (10022 for a negative waitMs); result -1, the table holds the
 *     replies stored so far, their settings not read.
 * \par Blocking
 *   At least waitMs after the last reply; in all at most waitMs × (replies
 *   + 1) + 3 × waitMs per unit for its settings + for each unit identified
 *   T + one exchange (T = 1000 ms then) + 20 ms, plus up to 4.5 s for each
 *   connected slot whose close has to wait.
 * \par Lock
 *   Holds tableLock from after its initialisation test to its end: no
 *   connect or other search runs beside it. Other functions are not kept
 *   out: none that names a unit may run beside a search.
 */
QUORVEX_API int QUORVEX_CALL QuorvexSearch(int waitMs);

/**
 * \brief Chooses whether and for which units search identifies.
 *
 * QuorvexInit switches identification on for data port 10003. Since data
 * ports are 16-bit, a port outside 0..65535 selects no unit.
 *
 * \param enable Non-zero: identify units whose data port equals port; 0:
 *        identify none (the port is kept).
 * \param port The data port that selects the units to identify.
 * \return 1, or 0.
 * \par Errors
 *   - 1: not initialised (nothing changes).
 * \par Blocking
 *   Does not wait.
 * \par Lock
 *   None; takes effect at the next search.
 */
QUORVEX_API int QUORVEX_CALL QuorvexSetAutoRequestIdModel(int enable, int port);

/**
 * \brief Opens the serial tunnel of a found unit.
 *
 * If the slot's model is -1 (not identified), the unit is first identified
 * with QuorvexRequestIdModel over a connection of its own; a model set with
 * QuorvexSetModel skips that. Then the TCP connection to the unit's data
 * port is opened, with send and receive timeouts of T, and kept until
 * QuorvexClose, the next search or QuorvexEnd. The pin service port of the
 * slot becomes 30704.
 *
 * \param deviceIndex Slot of the unit, below the number of units found.
 * \return deviceIndex, or -1.
 * \par Errors
 *   - 1, 3, 6: the found-unit check.
 *   - 7: the slot is already connected.
 *   - a code of QuorvexRequestIdModel: the identification failed.
 *   - socket error: the connection cannot be opened (10060 when T passed,
 *     10061 when refused).
 * \par Blocking
 *   At most 2 × T + one exchange (identification) when the unit is not yet
 *   identified, else T.
 * \par Lock
 *   Holds tableLock around the identification and the connect: no search or
 *   other connect runs beside it.
 */
QUORVEX_API int QUORVEX_CALL QuorvexConnect(int deviceIndex);

/**
 * \brief Connects the first found unit with a given identifier and model.
 *
 * The slots below the number of units found are scanned in order, without
 * the lock; the first whose identifier (0..255, 255 not identified) and
 * model both match is connected as by QuorvexConnect. A match that is
 * already connected fails with 7; later matches are not tried. (255, -1)
 * matches the first unit not yet identified, which is identified on the way.
 *
 * \param unitId Identifier to match, 0..15, or 255 for not identified.
 * \param model Model code to match, -1 for not identified.
 * \return The slot index, or -1.
 * \par Errors
 *   - 1: not initialised.
 *   - 4: no found unit matches.
 *   - 7, or a code of the identification or the connection: as QuorvexConnect.
 * \par Blocking
 *   As QuorvexConnect: at most 2 × T + one exchange.
 * \par Lock
 *   Holds tableLock around the connect only; the scan runs without it.
 */
QUORVEX_API int QUORVEX_CALL QuorvexConnectByIdModel(int unitId, int model);

/**
 * \brief Connects the first found unit whose address text equals a text.
 *
 * The comparison is byte for byte: "192.168.0.010" does not match
 * "192.168.0.10". Otherwise as QuorvexConnectByIdModel.
 *
 * \param ipText Zero-terminated dotted IPv4 text.
 * \return The slot index, or -1.
 * \par Errors
 *   - 1: not initialised.
 *   - 6: ipText is null.
 *   - 4: no found unit has that text.
 *   - 7, or a code of the identification or the connection: as QuorvexConnect.
 * \par Blocking
 *   As QuorvexConnect: at most 2 × T + one exchange.
 * \par Lock
 *   Holds tableLock around the connect only; the scan runs without it.
 */
QUORVEX_API int QUORVEX_CALL QuorvexConnectByIpAddress(const char *ipText);

/**
 * \brief Connects the first found unit with a given MAC address.
 *
 * Otherwise as QuorvexConnectByIdModel.
 *
 * \param mac The six bytes of the MAC address, first byte first.
 * \return The slot index, or -1.
 * \par Errors
 *   - 1: not initialised.
 *   - 6: mac is null.
 *   - 4: no found unit has that address.
 *   - 7, or a code of the identification or the connection: as QuorvexConnect.
 * \par Blocking
 *   As QuorvexConnect: at most 2 × T + one exchange.
 * \par Lock
 *   Holds tableLock around the connect only; the scan runs without it.
 */
QUORVEX_API int QUORVEX_CALL QuorvexConnectByMacAddress(const unsigned char *mac);

/**
 * \brief Reaches a unit through a router that forwards its configuration port, and connects it.
 *
 * Sends the discovery query (no broadcast) to host and configPort, waits
 * once for the reply, reads the unit's module settings from the reply's
 * sender and appends the unit to the table: into the first slot at or above
 * the last search's units that is not connected, else a new slot. The slot
 * gets T = timeoutMs and is not identified; then it is connected as by
 * QuorvexConnect, with cpPort as its pin service port. A unit whose connect
 * fails stays in the table, not connected. Host names in the result line are
 * cut at 128 characters.
 *
 * \param host Zero-terminated dotted IPv4 text or host name.
 * \param timeoutMs Wait for the reply and for each settings query, and the
 *        slot's T from then on.
 * \param dataPort Data port of the tunnel; 0 keeps the port of the unit's
 *        setup record.
 * \param cpPort Port of the module's pin service (low 16 bits).
 * \param configPort UDP port (low 16 bits) that reaches the unit's
 *        configuration port 30718.
 * \return The slot index, or -1.
 * \par Errors
 *   - 1: not initialised.
 *   - 8: the table holds 255 units (tested before anything is sent, even
 *     when a slot could be reused).
 *   - 6: host is null.
 *   - socket error: the socket cannot be created, the host cannot be
 *     resolved (11001 for an unknown name), or the wait fails (10022 for a
 *     negative timeoutMs).
 *   - 4: no reply within timeoutMs, or the reply or the settings cannot be
 *     read (a new slot is then not added).
 *   - 7, or a code of the identification or the connection: as QuorvexConnect.
 * \par Blocking
 *   The host-name lookup (the system resolver's own time), then at most
 *   20 ms + 4 × timeoutMs for discovery and settings, then as QuorvexConnect
 *   (2 × timeoutMs + one exchange).
 * \par Lock
 *   Holds tableLock from after the 255-unit test to its end.
 */
QUORVEX_API int QUORVEX_CALL QuorvexConnectOverIPMasquerade(const char *host, int timeoutMs,
                                                            int dataPort, int cpPort,
                                                            int configPort);

/**
 * \brief Reaches a unit by its own address or host name, without broadcast, and connects it.
 *
 * The same as QuorvexConnectOverIPMasquerade(host, timeoutMs, 0, 30704,
 * 30718): the standard configuration port, the data port of the setup
 * record and the standard pin port. Both call lines are written.
 *
 * \param host Zero-terminated dotted IPv4 text or host name of the unit.
 * \param timeoutMs Wait for each reply, and the slot's T from then on.
 * \return The slot index, or -1.
 * \par Errors
 *   Those of QuorvexConnectOverIPMasquerade.
 * \par Blocking
 *   As QuorvexConnectOverIPMasquerade.
 * \par Lock
 *   As QuorvexConnectOverIPMasquerade.
 */
QUORVEX_API int QUORVEX_CALL QuorvexConnectDirect(const char *host, int timeoutMs);

/**
 * \brief Closes a slot's serial tunnel.
 *
 * Shuts the connection down in both directions and closes the socket, with
 * up to 10 attempts 500 ms apart while closing reports "would block"
 * (10035). A slot that is not connected is left as it is.
 *
 * \param deviceIndex Slot, 0..255.
 * \return 1 when closed; 0 otherwise (also for a slot that was not connected).
 * \par Errors
 *   - 1: not initialised.
 *   - 6: index outside 0..255.
 *   - 0: the slot was not connected (result 0).
 *   - socket error: closing failed; the slot stays connected. 10060 when all
 *     10 attempts would block.
 * \par Blocking
 *   At most 4.5 s (nine pauses of 500 ms); usually none.
 * \par Lock
 *   None. Do not close a slot that another thread is using.
 */
QUORVEX_API int QUORVEX_CALL QuorvexClose(int deviceIndex);

/** @} */

/**
 * \defgroup info Device information
 * \brief What search and identification stored about a found unit, and two values to set.
 *
 * These functions read or write one slot of the table and exchange nothing
 * with the unit; none needs an open connection. All use the found-unit
 * check (1, 3, 6) and fail only through it (or with 6 for a null output).
 * They never block and take no lock; they may run beside anything but a
 * search, which rewrites the slots.
 * @{
 */

/**
 * \brief The unit's IPv4 address as dotted text.
 * \param deviceIndex Slot of a found unit.
 * \param ipText Buffer of at least 16 bytes: receives the 16 bytes of the
 *        slot's text (the dotted text and its terminator). Preset: its first
 *        byte is set to 0 before any test.
 * \return 1, or 0.
 * \par Errors
 *   - 1, 3, 6: the found-unit check; 6 also for a null ipText.
 * \par Blocking
 *   Does not wait.
 * \par Lock
 *   None.
 */
QUORVEX_API int QUORVEX_CALL QuorvexGetIpAddress(int deviceIndex, char *ipText);

/**
 * \brief The module's MAC address.
 * \param deviceIndex Slot of a found unit.
 * \param mac Buffer of at least 6 bytes: receives the address, first byte
 *        first. Preset: its first byte is set to 0 before any test.
 * \return 1, or 0.
 * \par Errors
 *   - 1, 3, 6: the found-unit check; 6 also for a null mac.
 * \par Blocking
 *   Does not wait.
 * \par Lock
 *   None.
 */
QUORVEX_API int QUORVEX_CALL QuorvexGetMacAddress(int deviceIndex, unsigned char *mac);

/**
 * \brief The module's firmware version as one number.
 * \param deviceIndex Slot of a found unit.
 * \param version Receives major × 100 + minor × 10 (0..1650; 6.1 gives 610).
 *        Preset: 0.
 * \return 1, or 0.
 * \par Errors
 *   - 1, 3, 6: the found-unit check; 6 also for a null version.
 * \par Blocking
 *   Does not wait.
 * \par Lock
 *   None.
 */
QUORVEX_API int QUORVEX_CALL QuorvexGetFirmVersion(int deviceIndex, int *version);

/**
 * \brief Points the caller at the module's two firmware type characters inside the library.
 *
 * The two characters ("X6", "_Q", ...) are not followed by a terminator:
 * read exactly two. The pointer stays valid while the library is loaded;
 * its characters change when a later search or masquerade connect refills
 * the slot.
 *
 * \param deviceIndex Slot of a found unit.
 * \param firmType Receives the pointer. Preset: when firmType and *firmType
 *        are not null, the character *firmType points at is set to 0.
 * \return 1, or 0.
 * \par Errors
 *   - 1, 3, 6: the found-unit check; 6 also for a null firmType.
 * \par Blocking
 *   Does not wait.
 * \par Lock
 *   None.
 */
QUORVEX_API int QUORVEX_CALL QuorvexGetFirmType(int deviceIndex, char **firmType);

/**
 * \brief Copies the module's two firmware type characters.
 * \param deviceIndex Slot of a found unit.
 * \param firmType Buffer of at least 2 bytes: receives the two characters,
 *        no terminator. Untouched on failure.
 * \return 1, or 0.
 * \par Errors
 *   - 1, 3, 6: the found-unit check; 6 also for a null firmType.
 * \par Blocking
 *   Does not wait.
 * \par Lock
 *   None.
 */
QUORVEX_API int QUORVEX_CALL QuorvexGetFirmType2(int deviceIndex, char *firmType);

/**
 * \brief The unit's identifier.
 * \param deviceIndex Slot of a found unit.
 * \param unitId Receives the identifier, 0..15, or 255 while the unit is not
 *        identified. Preset: 0.
 * \return 1, or 0.
 * \par Errors
 *   - 1, 3, 6: the found-unit check; 6 also for a null unitId.
 * \par Blocking
 *   Does not wait.
 * \par Lock
 *   None.
 */
QUORVEX_API int QUORVEX_CALL QuorvexGetId(int deviceIndex, int *unitId);

/**
 * \brief The unit's model code.
 * \param deviceIndex Slot of a found unit.
 * \param model Receives the model code (see \ref models), -1 while the unit
 *        is not identified. Preset: 0.
 * \return 1, or 0.
 * \par Errors
 *   - 1, 3, 6: the found-unit check; 6 also for a null model.
 * \par Blocking
 *   Does not wait.
 * \par Lock
 *   None.
 */
QUORVEX_API int QUORVEX_CALL QuorvexGetModel(int deviceIndex, int *model);

/**
 * \brief Sets the unit's timeout T.
 *
 * Read each time a socket to the unit is opened: it bounds the next connects
 * and the send and receive timeouts of the sockets opened after it; an open
 * tunnel keeps the timeouts it was opened with. A search sets it back to
 * 1000. Any value is stored and every wait takes it as a 32-bit unsigned
 * number of milliseconds, as Winsock does: 0 makes a bounded connect look
 * once without waiting and receives and sends wait without limit; a
 * negative T is a wait of 2^32 + T ms (about 49.7 days; -1 makes a bounded
 * connect wait without limit).
 *
 * \param deviceIndex Slot of a found unit.
 * \param timeoutMs The new T in milliseconds.
 * \return 1, or 0 (nothing changes).
 * \par Errors
 *   - 1, 3, 6: the found-unit check.
 * \par Blocking
 *   Does not wait.
 * \par Lock
 *   None.
 */
QUORVEX_API int QUORVEX_CALL QuorvexSetTimeOut(int deviceIndex, int timeoutMs);

/**
 * \brief Sets the unit's model code, which selects its command set.
 *
 * Any value is stored. A value other than -1 makes the next connect skip
 * identification; -1 makes it identify again. A search sets -1; every input
 * read and identification overwrites the code with the unit's answer. A
 * code outside -1..10 makes the microcontroller functions succeed without
 * sending anything (see \ref models).
 *
 * \param deviceIndex Slot of a found unit.
 * \param model The model code.
 * \return 1, or 0 (nothing changes).
 * \par Errors
 *   - 1, 3, 6: the found-unit check.
 * \par Blocking
 *   Does not wait.
 * \par Lock
 *   None.
 */
QUORVEX_API int QUORVEX_CALL QuorvexSetModel(int deviceIndex, int model);

/** @} */

/**
 * \defgroup module Module settings
 * \brief The network module's serial line, address, restart, performance mode and factory defaults.
 *
 * These functions act on the unit's network module over its UDP
 * configuration protocol (port 30718, or the port the unit answered from)
 * and its setup console (TCP 9999), not on the microcontroller. Those that
 * make the module restart (QuorvexSetSerialParameter, QuorvexSetCPMode,
 * QuorvexReset, QuorvexSetPerformance) first close the unit's tunnel, which
 * is not reopened. QuorvexSetIpAddress and QuorvexFirstFoundSetIpAddress
 * need no search, make no initialisation test (though they need the socket
 * layer that QuorvexInit starts) and broadcast to 255.255.255.255.
 *
 * Waiting for the setup console: after a settings write the library tries
 * up to 20 connects to TCP 9999, each bounded by T as the socket layer takes
 * it (0: a plain blocking connect; a negative T: 2^32 + T ms), each failed
 * attempt followed by a 1 s pause: at most 20 × T + 20 s. None of these functions takes a
 * lock; do not run them on a slot while a search or connect changes the
 * table.
 * @{
 */

/**
 * \brief Rewrites the module's serial line settings and data port.
 *
 * Reads the module's setup record, writes it back with the first serial
 * block replaced (mode byte from dataBits, parity and stopBits; baud code;
 * flow-control byte; port) and waits for the setup console. The slot then
 * holds the written mode, baud code and flow byte, and its data port follows
 * the written port when the tunnel used the first block.
 *
 * \param deviceIndex Slot of a found unit; a connected slot is closed first.
 * \param baudRate 300, 600, 1200, 2400, 4800, 9600, 19200, 38400, 57600,
 *        115200, 230400, 460800 or 921600.
 * \param dataBits 8 for eight data bits; any other value writes seven.
 * \param parity 1 or 2 for those parities; any other value writes none (0).
 * \param stopBits 2 for two stop bits; any other value writes one.
 * \param flowControl Flow-control byte (low 8 bits), not interpreted.
 * \param port Data port of the tunnel (low 16 bits).
 * \return 1, or 0.
 * \par Errors
 *   - 1, 3, 6: the found-unit check.
 *   - 4: baudRate is not in the table (the unit is already disconnected).
 *   - socket error: the socket, the record query or the acknowledgement
 *     failed (10060 when T passed).
 *   - as the console wait left it: the console did not come back (the new
 *     settings are already held).
 * \par Blocking
 *   At most 2 × T for the record and its acknowledgement, then 20 × T + 20 s
 *   for the console, plus QuorvexClose.
 * \par Lock
 *   None.
 */
QUORVEX_API int QUORVEX_CALL QuorvexSetSerialParameter(int deviceIndex, int baudRate, int dataBits,
                                                       int parity, int stopBits, int flowControl,
                                                       int port);

/**
 * \brief Reports the serial line settings the library holds for a found unit.
 *
 * The values come from the last search (for a unit of type "_Q" the search
 * reads none, and the slot keeps what it held) or the last successful
 * QuorvexSetSerialParameter; nothing is sent.
 *
 * \param deviceIndex Slot of a found unit.
 * \param baudRate Receives the rate of the held baud code; 0 for a code the
 *        table does not hold.
 * \param dataBits Receives 8 or 7.
 * \param parity Receives 0, 1 or 2.
 * \param stopBits Receives 1 or 2.
 * \param flowControl Receives the flow-control byte, 0..255.
 * \param port Receives the data port.
 * \return 1, or 0 (outputs untouched).
 * \par Errors
 *   - 1, 3, 6: the found-unit check; 6 also for any null output.
 * \par Blocking
 *   Does not wait.
 * \par Lock
 *   None.
 */
QUORVEX_API int QUORVEX_CALL QuorvexGetSerialParameter(int deviceIndex, int *baudRate,
                                                       int *dataBits, int *parity, int *stopBits,
                                                       int *flowControl, int *port);

/**
 * \brief Assigns an IPv4 address, by broadcast, to the module whose MAC address ends in two bytes.
 *
 * Sends the IP-SETUP message to 255.255.255.255, UDP 30718; no reply is
 * awaited and the send's outcome does not change the result. Needs no
 * search and makes no initialisation test, but the socket layer runs only
 * between QuorvexInit and the matching QuorvexEnd: outside that it fails
 * with 10093 and sends nothing, on Linux as on Windows.
 *
 * \param macByte5 Fifth byte of the module's MAC address.
 * \param macByte6 Sixth (last) byte of the module's MAC address.
 * \param ip1 First octet of the new address (192 in 192.168.0.10).
 * \param ip2 Second octet.
 * \param ip3 Third octet.
 * \param ip4 Fourth octet.
 * \return 1, or 0 when no socket can be opened.
 * \par Errors
 *   - socket error: the UDP socket cannot be opened (10093 before QuorvexInit).
 * \par Blocking
 *   Does not wait.
 * \par Lock
 *   None.
 */
QUORVEX_API int QUORVEX_CALL QuorvexSetIpAddress(unsigned char macByte5, unsigned char macByte6,
                                                 unsigned char ip1, unsigned char ip2,
                                                 unsigned char ip3, unsigned char ip4);

/**
 * \brief Broadcasts the discovery query and assigns an address to the module that answers first.
 *
 * The first reply's last two MAC bytes go to QuorvexSetIpAddress; later
 * replies are read and dropped. No reply at all is a success. Needs no
 * search and makes no initialisation test; outside QuorvexInit ..
 * QuorvexEnd it fails with 10093 (-1), as QuorvexSetIpAddress.
 *
 * \param waitMs Quiet time in milliseconds that ends the call.
 * \param ip1 First octet of the new address.
 * \param ip2 Second octet.
 * \param ip3 Third octet.
 * \param ip4 Fourth octet.
 * \return 1; 0 on a failure after the socket was opened; -1 when no socket
 *         can be opened.
 * \par Errors
 *   - socket error: the socket cannot be opened (-1; 10093 before
 *     QuorvexInit), or the readiness wait fails (0; 10022 for a negative
 *     waitMs).
 *   - as QuorvexSetIpAddress left it: the assignment failed (0).
 * \par Blocking
 *   waitMs after the last reply: at most waitMs × (replies + 1).
 * \par Lock
 *   None.
 */
QUORVEX_API int QUORVEX_CALL QuorvexFirstFoundSetIpAddress(int waitMs, unsigned char ip1,
                                                           unsigned char ip2, unsigned char ip3,
                                                           unsigned char ip4);

/**
 * \brief Sends a found unit's module the restart message.
 *
 * Nothing is awaited: neither a reply nor the module's return.
 *
 * \param deviceIndex Slot of a found unit; a connected slot is closed first
 *        (also when the call fails later).
 * \return 1, or 0.
 * \par Errors
 *   - 1, 3, 6: the found-unit check.
 *   - socket error: the UDP socket cannot be opened.
 * \par Blocking
 *   Only QuorvexClose.
 * \par Lock
 *   None.
 */
QUORVEX_API int QUORVEX_CALL QuorvexReset(int deviceIndex);

/**
 * \brief Switches the module's performance mode and waits until it answers again.
 *
 * Sends the performance message, waits for its acknowledgement, pauses 2 s,
 * then asks for the setup record up to 15 times, waiting 1 s each, until the
 * module answers.
 *
 * \param deviceIndex Slot of a found unit; a connected slot is closed first
 *        (also when the call fails later).
 * \param enable Non-zero switches the mode on, 0 off.
 * \return 1, or 0.
 * \par Errors
 *   - 1, 3, 6: the found-unit check.
 *   - socket error: the socket fails, or no acknowledgement (10060 after T),
 *     or a readiness wait fails.
 *   - 6: the module stayed silent for all 15 queries.
 * \par Blocking
 *   At most T + 17 s, plus QuorvexClose.
 * \par Lock
 *   None.
 */
QUORVEX_API int QUORVEX_CALL QuorvexSetPerformance(int deviceIndex, int enable);

/** @} */

/**
 * \defgroup pins Configurable pins
 * \brief The network module's three pins: their functions and their states.
 *
 * Each pin's function is a code in the module's pin record: pin 1 takes 0,
 * 4 and 5; pin 2 takes 2, 6 and 7; pin 3 takes 1, 3, 8 and 9. Pins 1, 2 and
 * 3 serve as outputs for the digital I/O functions with the codes 5, 7 and
 * 9. The states are read and set through the module's pin service on the
 * slot's pin port (30704 unless a masquerade connect named another), over a
 * connection of its own for each call: below firmware 1.5 (version number
 * 150) in the short dialect, from 1.5 on in the long one. A pin service
 * exchange blocks at most T (connect) + T (short dialect greeting) + T
 * (send) + 100 × (T + 10 ms) (reply). None of these functions takes a lock.
 * @{
 */

/**
 * \brief Writes the three pin function codes and the flag into the module's pin record.
 *
 * The record that the last search read is sent back over TCP to the unit's
 * configuration address with bytes 4..6 set to the codes' low bytes, the
 * pins' function flag bytes set by the codes, and byte 129 the flag's low
 * byte; then the setup console is awaited. The slot holds the four values,
 * whole, from the moment the connection is open, also when the call then
 * fails.
 *
 * \param deviceIndex Slot of a found unit; a connected slot is closed first.
 * \param cpMode1 Function code of pin 1 (0, 4 or 5; another code selects no
 *        function flag of the pin).
 * \param cpMode2 Function code of pin 2 (2, 6 or 7).
 * \param cpMode3 Function code of pin 3 (1, 3, 8 or 9).
 * \param cpFlag Flag; its low byte is written.
 * \return 1, or 0.
 * \par Errors
 *   - 1, 3, 6: the found-unit check.
 *   - socket error: the connection to the configuration address fails, or
 *     the send, or the acknowledgement's receive (10060 after T).
 *   - 0: the module closed the connection before any acknowledgement byte
 *     (the peer-closed code of the library); the four values stay stored.
 *   - as the console wait left it: the console did not come back.
 * \par Blocking
 *   The connect is an ordinary blocking one (bounded by the system, not by
 *   T); then at most 2 × T for the record and its acknowledgement and
 *   20 × T + 20 s for the console, plus QuorvexClose.
 * \par Lock
 *   None.
 */
QUORVEX_API int QUORVEX_CALL QuorvexSetCPMode(int deviceIndex, int cpMode1, int cpMode2,
                                              int cpMode3, int cpFlag);

/**
 * \brief Reports the pin function codes and the flag the library holds.
 *
 * After a search: the record's bytes 4..6 and 1 or 0 for its byte 129;
 * after QuorvexSetCPMode the values it was given. Nothing is sent.
 *
 * \param deviceIndex Slot of a found unit.
 * \param cpMode1 Receives the code of pin 1.
 * \param cpMode2 Receives the code of pin 2.
 * \param cpMode3 Receives the code of pin 3.
 * \param cpFlag Receives the flag.
 * \return 1, or 0 (outputs untouched).
 * \par Errors
 *   - 1, 3, 6: the found-unit check; 6 also for any null output.
 * \par Blocking
 *   Does not wait.
 * \par Lock
 *   None.
 */
QUORVEX_API int QUORVEX_CALL QuorvexGetCPMode(int deviceIndex, int *cpMode1, int *cpMode2,
                                              int *cpMode3, int *cpFlag);

/**
 * \brief Reads the states of the three pins through the pin service.
 * \param deviceIndex Slot of a connected unit (the tunnel is not used).
 * \param cp1 Receives the state of pin 1, 0 or 1.
 * \param cp2 Receives the state of pin 2.
 * \param cp3 Receives the state of pin 3.
 * \return 1, or 0 (outputs untouched).
 * \par Errors
 *   - 1, 6, 5: the connected-unit check; 6 also for any null output.
 *   - socket error: connect, greeting, send or reply failed (10060 after T;
 *     a service that closes mid-reply leaves 0).
 * \par Blocking
 *   One pin service exchange: at most 3 × T + 100 × (T + 10 ms).
 * \par Lock
 *   None.
 */
QUORVEX_API int QUORVEX_CALL QuorvexInCP(int deviceIndex, int *cp1, int *cp2, int *cp3);

/**
 * \brief Sets the states of the three pins through the pin service.
 * \param deviceIndex Slot of a connected unit (the tunnel is not used).
 * \param cp1 Non-zero switches pin 1 on.
 * \param cp2 Non-zero switches pin 2 on.
 * \param cp3 Non-zero switches pin 3 on.
 * \return 1, or 0.
 * \par Errors
 *   - 1, 6, 5: the connected-unit check.
 *   - socket error: connect, greeting, send or reply failed (10060 after T;
 *     a service that closes mid-reply leaves 0). Whether the module took
 *     the states is then unknown.
 * \par Blocking
 *   One pin service exchange: at most 3 × T + 100 × (T + 10 ms).
 * \par Lock
 *   None.
 */
QUORVEX_API int QUORVEX_CALL QuorvexOutCP(int deviceIndex, int cp1, int cp2, int cp3);

/**
 * \brief Restores the module's factory defaults through its setup console.
 * \ingroup module
 *
 * Over a connection of its own to TCP 9999: waits for "Press Enter to go
 * into Setup Mode", sends CR LF, waits for "Your choice", sends "7" CR LF,
 * waits for "Your choice", sends "9" CR LF, waits for "Parameters stored
 * ...", pauses 1 s. Waiting input is discarded before each answer. The
 * unit's tunnel is neither closed nor used.
 *
 * \param deviceIndex Slot of a found unit.
 * \return 1, or 0.
 * \par Errors
 *   - 1, 3, 6: the found-unit check.
 *   - socket error: the console connection cannot be opened (10060 after T).
 *   - 10060: an awaited text did not come before the console fell silent
 *     for T; 0 when the console closed the connection instead.
 * \par Blocking
 *   T for the connect. The console's output is read in bursts that end at a
 *   pause of T; each awaited text is given up at the first pause of T
 *   without any byte, or after 250 bursts (windows of 255 bytes) without
 *   it: at most about 250 × T per text, T + a little for a silent console.
 *   1 s more after success.
 * \par Lock
 *   None.
 */
QUORVEX_API int QUORVEX_CALL QuorvexSetXPortDefault(int deviceIndex);

/** @} */

/**
 * \defgroup channel Command channel
 * \brief The serial tunnel as a byte stream, and the unit's identification.
 *
 * What is written to a connected unit's tunnel reaches its microcontroller's
 * serial line, and its answers come back on it. The two pass-through
 * functions let the caller speak to the unit directly; the library's own
 * commands use the same stream. A caller must not mix its own traffic with
 * other functions on the same unit between a send and its receive: every
 * library exchange starts by discarding waiting input. No lock is taken.
 * @{
 */

/**
 * \brief Sends bytes into a connected unit's tunnel.
 *
 * Input waiting from the unit is discarded first: read unsolicited bytes
 * before sending. One send call is made.
 *
 * \param deviceIndex Slot of a connected unit.
 * \param data The bytes to send.
 * \param length Their number; 0 sends nothing.
 * \return The count the socket accepted, or 0.
 * \par Errors
 *   - 1, 6, 5: the connected-unit check.
 *   - 6: a negative length, or a null data with length above 0 (nothing
 *     reaches the socket).
 *   - socket error: the send failed (10060 when T passed).
 * \par Blocking
 *   At most T for the send, plus the discarding (1 ms of quiet ends it; at
 *   most 256 receives).
 * \par Lock
 *   None.
 */
QUORVEX_API int QUORVEX_CALL QuorvexSendSerialData(int deviceIndex, const unsigned char *data,
                                                   int length);

/**
 * \brief Receives what has arrived from a connected unit's tunnel, in one receive.
 * \param deviceIndex Slot of a connected unit.
 * \param buffer Receives at most size bytes; untouched on failure.
 * \param size Room in buffer.
 * \return The count received (possibly fewer than size); 0 on failure or
 *         when the unit closed the connection (the last error is then 0).
 * \par Errors
 *   - 1, 6, 5: the connected-unit check.
 *   - 6: a negative size, or a null buffer with size above 0.
 *   - socket error: the receive failed; 10060 when nothing came within T.
 * \par Blocking
 *   At most T (the tunnel's receive timeout).
 * \par Lock
 *   None.
 */
QUORVEX_API int QUORVEX_CALL QuorvexReceiveSerialData(int deviceIndex, unsigned char *buffer,
                                                      int size);

/**
 * \brief Asks a found unit for its identifier and model, and stores them in the slot.
 *
 * Uses the open tunnel, or opens a connection of its own to the data port
 * and closes it again. The reply is decoded by the identification rule
 * (see \ref models). Search and the connects call it for units not yet
 * identified.
 *
 * \param deviceIndex Slot of a found unit.
 * \param unitId Receives the identifier, 0..15. Preset: 0. May be null.
 * \param model Receives the model code. Preset: 0. May be null.
 * \return 1, or 0 (the slot's identity unchanged).
 * \par Errors
 *   - 1, 3, 6: the found-unit check.
 *   - socket error: the connection of its own cannot be opened (10060 after
 *     T), or the exchange's send or reply failed (0 when the unit closed).
 * \par Blocking
 *   T for a connection of its own, plus one exchange.
 * \par Lock
 *   None when called directly; search and the connects call it holding
 *   tableLock.
 */
QUORVEX_API int QUORVEX_CALL QuorvexRequestIdModel(int deviceIndex, int *unitId, int *model);

/** @} */

/**
 * \defgroup dio Digital I/O
 * \brief Reading inputs and setting and reading back outputs, one channel or all.
 *
 * The slot's model code and generation (3 for firmware type "_Q") decide
 * where a channel lives: on the microcontroller (input read 0x55 0x55,
 * output read 0xE0, output write 0xF0), in the input-bits query 0xEC, or on
 * the module's pins (see \ref pins). The channels each model has are on the
 * page \ref models. Every input read also rewrites the slot's model and
 * identifier from the unit's answer.
 *
 * All six use the connected-unit check (1, 6, 5); a model that the function
 * does not serve, or a channel outside the model's range (negative
 * included), fails with 6 before anything is sent; a model code outside
 * -1..10 succeeds at once without traffic (reads give 0). A failed exchange
 * leaves its own code: a socket error, 9 for a reply that does not echo,
 * or what the pin service or the pass-through functions left. Readers
 * preset their output to 0. No lock is taken; the read-change-write of
 * QuorvexOutPio is not atomic against other users of the unit.
 * @{
 */

/**
 * \brief Reads one input channel.
 * \param deviceIndex Slot of a connected unit.
 * \param channel Input channel: 0..2 (models 0, 1, 4, 6), 0..4 (model 5),
 *        0..1 (models 7..10), 0..6 (model 2).
 * \param value Receives 0 or 1. Preset: 0.
 * \return 1, or 0.
 * \par Errors
 *   - 1, 6, 5: the connected-unit check; 6 also for a null value.
 *   - 6: models -1 and 3, or a channel outside the range.
 *   - socket error, 9, 0: the exchange failed (see the group).
 * \par Blocking
 *   One exchange; model 2 of generation 3: T + the pass-through receive (up
 *   to 2 × T); model 2 otherwise: a pin service exchange and then one
 *   exchange.
 * \par Lock
 *   None.
 */
QUORVEX_API int QUORVEX_CALL QuorvexInPio(int deviceIndex, int channel, int *value);

/**
 * \brief Reads all input channels at once.
 * \param deviceIndex Slot of a connected unit.
 * \param bits Receives bit k = channel k: bits 0..4 from the
 *        microcontroller; model 2 of generation 3 bits 0..6 of the input-bits
 *        query; model 2 otherwise bits 0..4 plus pin 1 as bit 5 and pin 2 as
 *        bit 6. Preset: 0.
 * \return 1, or 0.
 * \par Errors
 *   - 1, 6, 5: the connected-unit check; 6 also for a null bits.
 *   - 6: models -1 and 3.
 *   - socket error, 9, 0: the exchange failed.
 * \par Blocking
 *   As QuorvexInPio.
 * \par Lock
 *   None.
 */
QUORVEX_API int QUORVEX_CALL QuorvexInPioAll(int deviceIndex, int *bits);

/**
 * \brief Sets one output channel, keeping the others as read.
 *
 * Reads the outputs, changes one and writes them all back; a channel that
 * changed on the unit in between is set back to its read value. Model 1
 * away from generation 3 drives the module's pins, each only when its
 * function code makes it an output (pin 1: 5, pin 2: 7, pin 3: 9).
 *
 * \param deviceIndex Slot of a connected unit.
 * \param channel Output channel: 0..4 (models 0, 3, 4, 6..10), 0..2 (model 1).
 * \param value Non-zero switches the channel on.
 * \return 1, or 0.
 * \par Errors
 *   - 1, 6, 5: the connected-unit check.
 *   - 6: models -1, 2 and 5; a channel outside the range; model 1 away from
 *     generation 3 with the channel's pin not set to its output code.
 *   - socket error, 9, 0: the read or the write failed (no write follows a
 *     failed read; after a failed write the outputs are unknown).
 * \par Blocking
 *   Two exchanges, or two pin service exchanges for model 1 away from
 *   generation 3.
 * \par Lock
 *   None.
 */
QUORVEX_API int QUORVEX_CALL QuorvexOutPio(int deviceIndex, int channel, int value);

/**
 * \brief Sets all output channels at once.
 *
 * The outputs are read first (the read must succeed; its values are not
 * used), then written. Model 1 away from generation 3 drives the three pins
 * without testing their function codes.
 *
 * \param deviceIndex Slot of a connected unit.
 * \param bits Bit k switches channel k: bits 0..4 (models 0, 3, 4, 6..10) or
 *        bits 0..2 (model 1; outputs 3 and 4 of generation 3 are switched
 *        off). Other bits are ignored.
 * \return 1, or 0.
 * \par Errors
 *   - 1, 6, 5: the connected-unit check.
 *   - 6: models -1, 2 and 5.
 *   - socket error, 9, 0: the read or the write failed.
 * \par Blocking
 *   As QuorvexOutPio.
 * \par Lock
 *   None.
 */
QUORVEX_API int QUORVEX_CALL QuorvexOutPioAll(int deviceIndex, int bits);

/**
 * \brief Reads back one output channel.
 * \param deviceIndex Slot of a connected unit.
 * \param channel Output channel, as for QuorvexOutPio.
 * \param value Receives 0 or 1. Preset: 0.
 * \return 1, or 0.
 * \par Errors
 *   - 1, 6, 5: the connected-unit check; 6 also for a null value.
 *   - 6: models -1, 2 and 5; a channel outside the range; model 1 away from
 *     generation 3 with the channel's pin not set to its output code.
 *   - socket error, 9, 0: the exchange failed.
 * \par Blocking
 *   One exchange, or one pin service exchange.
 * \par Lock
 *   None.
 */
QUORVEX_API int QUORVEX_CALL QuorvexGetOut(int deviceIndex, int channel, int *value);

/**
 * \brief Reads back all output channels.
 * \param deviceIndex Slot of a connected unit.
 * \param bits Receives bit k = channel k: five bits, or three for model 1
 *        (its pins away from generation 3, without a function code test).
 *        Preset: 0.
 * \return 1, or 0.
 * \par Errors
 *   - 1, 6, 5: the connected-unit check; 6 also for a null bits.
 *   - 6: models -1, 2 and 5.
 *   - socket error, 9, 0: the exchange failed.
 * \par Blocking
 *   One exchange, or one pin service exchange.
 * \par Lock
 *   None.
 */
QUORVEX_API int QUORVEX_CALL QuorvexGetOutAll(int deviceIndex, int *bits);

/** @} */

/**
 * \defgroup firmware Firmware
 * \brief Loading new firmware into the unit's microcontroller.
 *
 * One loader dialogue sends a greeting, the size, the data in two-byte
 * steps (an acknowledgement read after steps 0, 4, 8, ...), and the
 * completion, each step through QuorvexSendSerialData and
 * QuorvexReceiveSerialData, so their checks, codes and trace lines apply.
 * Each receive waits at most T; a dialogue of n steps blocks at most about
 * (2n + 6) × T plus its discards. A unit that closes the connection during
 * the dialogue makes it fail with code 0. Models 0, 3, 4, 5 and 6 are
 * updated; -1, 1 and 2 refused with 6; every other model succeeds without
 * anything sent, whatever the other arguments. No lock is taken; nothing else may use the unit during a
 * dialogue.
 * @{
 */

/**
 * \brief Runs one loader dialogue with raw firmware data.
 *
 * The size command carries count; step i sends data[2i] and data[2i + 1].
 *
 * \param deviceIndex Slot of a connected unit.
 * \param startAddress Appears only in the result line.
 * \param data 2 × count bytes of firmware; may be null when count is 0 or less.
 * \param count Number of two-byte steps, at most 65535; 0 or less sends no
 *        step (the size command then says 0).
 * \return 1, or 0.
 * \par Errors
 *   - 1, 6, 5: the connected-unit check.
 *   - 6: models -1, 1 and 2; for models 0, 3, 4, 5 and 6, count above
 *     65535 or a null data with count above 0 (nothing sent). Other models
 *     succeed at once, whatever the other arguments.
 *   - as the pass-through functions left it: a send or receive failed
 *     (10060 when a receive waited T; 0 when the unit closed).
 * \par Blocking
 *   One dialogue: at most about (2 × count + 6) × T.
 * \par Lock
 *   None.
 */
QUORVEX_API int QUORVEX_CALL QuorvexPicFirmwareUpdate(int deviceIndex, int startAddress,
                                                      const unsigned char *data, int count);

/**
 * \brief Loads firmware given as Intel HEX text, one dialogue per block of contiguous addresses.
 *
 * Records of types 00 and 01 only, CR and LF only between records, the
 * standard checksum. Each block is sent with QuorvexPicFirmwareUpdate
 * (passing the number of steps it fills; an odd last byte is padded with
 * 0xFF), with a 100 ms pause after every block but the last; the end-of-file
 * record ends the text and sends the last block (with the usual address
 * 0000 after data, an empty one). Each block is gathered in a 64 KiB
 * buffer on the calling thread's stack: the thread needs a stack of at least
 * 256 KiB (see Threads at the top), and uploads to different units may run
 * on different threads at the same time.
 *
 * \param deviceIndex Slot of a connected unit.
 * \param hexText Zero-terminated Intel HEX text.
 * \return The result of the last block's dialogue (earlier blocks' results
 *         are not reported), or 0.
 * \par Errors
 *   - 1, 6, 5: the connected-unit check.
 *   - 6: a null hexText; a malformed text (a character other than ':' where
 *     a record must begin, the end of the text before an end-of-file record
 *     or inside a record, another record type, a wrong checksum) or a block
 *     over 64 KiB; blocks sent before the fault stay sent.
 *   - the codes of QuorvexPicFirmwareUpdate, for the last block.
 * \par Blocking
 *   One dialogue per block plus 100 ms between blocks.
 * \par Lock
 *   None.
 */
QUORVEX_API int QUORVEX_CALL QuorvexPicFirmwareUpdateIntelHex(int deviceIndex, const char *hexText);

/**
 * \brief Progress callback of firmware uploads (extension).
 * \ingroup extensions
 * \param stepsDone Steps sent so far.
 * \param stepsTotal All steps of the upload.
 * \param context The pointer given to QuorvexSetFirmwareProgress.
 */
typedef void(QUORVEX_CALL *QuorvexFirmwareProgress)(int stepsDone, int stepsTotal, void *context);

/**
 * \brief Sets the progress callback of firmware uploads (extension, not one of the 80).
 * \ingroup extensions
 *
 * The callback runs on the caller's thread inside the two firmware
 * functions: once when a block's dialogue starts, after each data step, and
 * once when the dialogue has completed. stepsTotal is count for
 * QuorvexPicFirmwareUpdate and the steps of every block of the text for
 * QuorvexPicFirmwareUpdateIntelHex (stepsDone counts on across its blocks).
 * Blocks that send nothing (refused or skipped models) make no calls. The
 * callback must not call the library's functions for the unit being
 * updated. It is one setting for the whole process.
 *
 * \param callback The callback; null switches progress off.
 * \param context Passed to every call of the callback.
 * \return Always 1, in every state.
 * \par Errors
 *   None; the last error is left as it is.
 * \par Blocking
 *   Does not wait.
 * \par Lock
 *   None; do not change it while an upload runs.
 */
QUORVEX_API int QUORVEX_CALL QuorvexSetFirmwareProgress(QuorvexFirmwareProgress callback,
                                                        void *context);

/** @} */

/**
 * \defgroup extensions Extensions
 * \brief Functions beyond the 80 of the classic API: firmware progress and the per-thread error.
 *
 * QuorvexSetFirmwareProgress (listed here and with the firmware functions)
 * reports the progress of firmware uploads. QuorvexGetThreadLastError and
 * QuorvexGetThreadLastErrorMessage give the error of the calling thread's
 * last call: every function that sets the process-wide last error sets the
 * calling thread's copy to the same code, so a program that drives different
 * units from different threads reads its own thread's failure, which another
 * thread's call cannot overwrite. All three work in every state of the
 * library, take no lock and never block.
 * @{
 */

/**
 * \brief The code of the last failure of the calling thread (extension).
 * \return The calling thread's copy of the last error: the code that the
 *         thread's last call left; 0 for a thread that has made no call.
 * \par Errors
 *   None; both the thread's and the process-wide value are left as they are.
 * \par Blocking
 *   Does not wait.
 * \par Lock
 *   None; may run beside anything.
 */
QUORVEX_API int QUORVEX_CALL QuorvexGetThreadLastError(void);

/**
 * \brief Copies the message of the calling thread's last error into a buffer (extension).
 *
 * The same texts as QuorvexGetLastErrorMessage, for the code that
 * QuorvexGetThreadLastError returns.
 *
 * \param text Caller's buffer of at least 512 bytes: receives the text and
 *        its terminator. A null pointer receives nothing.
 * \return Always 1, in every state.
 * \par Errors
 *   None; both values are left as they are.
 * \par Blocking
 *   Does not wait.
 * \par Lock
 *   None.
 */
QUORVEX_API int QUORVEX_CALL QuorvexGetThreadLastErrorMessage(char *text);

/** @} */

/**
 * \defgroup params Unit parameters
 * \brief Timing and mail parameters that the unit's microcontroller keeps.
 *
 * A setter sends [register, value] and needs both bytes echoed; a getter
 * sends [0x90, selector] and takes its part of the answer's second byte.
 * The disconnection time (bits 0..3) and the notice time (bits 4..7) share
 * register 0x91, and each setter writes the whole byte. Set P is the models
 * 0, 5 and 6; set Q adds 7, 8, 9 and 10. The values are the unit's codes;
 * the library attaches no unit of measure.
 *
 * Every member: the connected-unit check (1, 6, 5); 6 when the model is not
 * in the member's set (-1 included) or the value is out of range (negative
 * values included), before anything is sent; a model code outside -1..10
 * succeeds at once without traffic and without the value check (getters
 * give 0). One exchange: at most
 * 101 × T + 1.3 s; its failures leave a socket error, 0 when the unit
 * closed, or 9 when the reply does not echo (setters: both bytes; getters:
 * the first). Getters preset their output to 0. No lock is taken.
 * @{
 */

/**
 * \brief Sets the disconnection time (register 0x91, notice time bits become 0).
 * \param deviceIndex Slot of a connected unit of set P.
 * \param time 0..15.
 * \return 1, or 0.
 * \par Errors
 *   1, 6, 5 (entry); 6 model or time; socket error, 0 or 9 (exchange).
 * \par Blocking
 *   One exchange.
 * \par Lock
 *   None.
 */
QUORVEX_API int QUORVEX_CALL QuorvexSetDisconnectionTime(int deviceIndex, int time);
/**
 * \brief Reads the disconnection time (bits 0..3 of register 0x91).
 * \param deviceIndex Slot of a connected unit of set P.
 * \param time Receives 0..15. Preset: 0.
 * \return 1, or 0.
 * \par Errors
 *   1, 6, 5 (entry; 6 also for a null time); 6 model; socket error, 0 or 9.
 * \par Blocking
 *   One exchange.
 * \par Lock
 *   None.
 */
QUORVEX_API int QUORVEX_CALL QuorvexGetDisconnectionTime(int deviceIndex, int *time);
/**
 * \brief Sets the notice time (register 0x91 gets time × 16 + 15).
 * \param deviceIndex Slot of a connected unit of set Q.
 * \param time 0..4.
 * \return 1, or 0.
 * \par Errors
 *   1, 6, 5 (entry); 6 model or time; socket error, 0 or 9 (exchange).
 * \par Blocking
 *   One exchange.
 * \par Lock
 *   None.
 */
QUORVEX_API int QUORVEX_CALL QuorvexSetNoticeTime(int deviceIndex, int time);
/**
 * \brief Reads the notice time (bits 4..7 of register 0x91).
 * \param deviceIndex Slot of a connected unit of set Q.
 * \param time Receives 0..15. Preset: 0.
 * \return 1, or 0.
 * \par Errors
 *   1, 6, 5 (entry; 6 also for a null time); 6 model; socket error, 0 or 9.
 * \par Blocking
 *   One exchange.
 * \par Lock
 *   None.
 */
QUORVEX_API int QUORVEX_CALL QuorvexGetNoticeTime(int deviceIndex, int *time);
/**
 * \brief Sets the resend wait time (register 0x92).
 * \param deviceIndex Slot of a connected unit of set P.
 * \param time 1..15.
 * \return 1, or 0.
 * \par Errors
 *   1, 6, 5 (entry); 6 model or time; socket error, 0 or 9 (exchange).
 * \par Blocking
 *   One exchange.
 * \par Lock
 *   None.
 */
QUORVEX_API int QUORVEX_CALL QuorvexSetResendWaitTime(int deviceIndex, int time);
/**
 * \brief Reads the resend wait time (selector 1).
 * \param deviceIndex Slot of a connected unit of set P.
 * \param time Receives the register's byte, 0..255. Preset: 0.
 * \return 1, or 0.
 * \par Errors
 *   1, 6, 5 (entry; 6 also for a null time); 6 model; socket error, 0 or 9.
 * \par Blocking
 *   One exchange.
 * \par Lock
 *   None.
 */
QUORVEX_API int QUORVEX_CALL QuorvexGetResendWaitTime(int deviceIndex, int *time);
/**
 * \brief Sets the input detect time (register 0x93).
 * \param deviceIndex Slot of a connected unit of set Q.
 * \param time 4..20.
 * \return 1, or 0.
 * \par Errors
 *   1, 6, 5 (entry); 6 model or time; socket error, 0 or 9 (exchange).
 * \par Blocking
 *   One exchange.
 * \par Lock
 *   None.
 */
QUORVEX_API int QUORVEX_CALL QuorvexSetDiDetectTime(int deviceIndex, int time);
/**
 * \brief Reads the input detect time (selector 2).
 * \param deviceIndex Slot of a connected unit of set Q.
 * \param time Receives the register's byte, 0..255. Preset: 0.
 * \return 1, or 0.
 * \par Errors
 *   1, 6, 5 (entry; 6 also for a null time); 6 model; socket error, 0 or 9.
 * \par Blocking
 *   One exchange.
 * \par Lock
 *   None.
 */
QUORVEX_API int QUORVEX_CALL QuorvexGetDiDetectTime(int deviceIndex, int *time);
/**
 * \brief Sets the input mail logic (register 0x94).
 * \param deviceIndex Slot of a connected unit of set P.
 * \param logic Only its low 8 bits count and must be 0..31 (256 sends 0).
 * \return 1, or 0.
 * \par Errors
 *   1, 6, 5 (entry); 6 model or value; socket error, 0 or 9 (exchange).
 * \par Blocking
 *   One exchange.
 * \par Lock
 *   None.
 */
QUORVEX_API int QUORVEX_CALL QuorvexSetDiMailLogic(int deviceIndex, int logic);
/**
 * \brief Reads the input mail logic (selector 3).
 * \param deviceIndex Slot of a connected unit of set P.
 * \param logic Receives the register's byte, 0..255. Preset: 0.
 * \return 1, or 0.
 * \par Errors
 *   1, 6, 5 (entry; 6 also for a null logic); 6 model; socket error, 0 or 9.
 * \par Blocking
 *   One exchange.
 * \par Lock
 *   None.
 */
QUORVEX_API int QUORVEX_CALL QuorvexGetDiMailLogic(int deviceIndex, int *logic);
/**
 * \brief Sets the input mail enable bits (register 0x95).
 * \param deviceIndex Slot of a connected unit of set P.
 * \param enable Only its low 8 bits count and must be 0..31.
 * \return 1, or 0.
 * \par Errors
 *   1, 6, 5 (entry); 6 model or value; socket error, 0 or 9 (exchange).
 * \par Blocking
 *   One exchange.
 * \par Lock
 *   None.
 */
QUORVEX_API int QUORVEX_CALL QuorvexSetDiMailEnable(int deviceIndex, int enable);
/**
 * \brief Reads the input mail enable bits (selector 4).
 * \param deviceIndex Slot of a connected unit of set P.
 * \param enable Receives the register's byte, 0..255. Preset: 0.
 * \return 1, or 0.
 * \par Errors
 *   1, 6, 5 (entry; 6 also for a null enable); 6 model; socket error, 0 or 9.
 * \par Blocking
 *   One exchange.
 * \par Lock
 *   None.
 */
QUORVEX_API int QUORVEX_CALL QuorvexGetDiMailEnable(int deviceIndex, int *enable);

/** @} */

/**
 * \defgroup switching Automatic switching
 * \brief The unit's automatic output switching: on or off, its time and its output mask.
 *
 * Each call sends one short command with QuorvexSendSerialData and reads a
 * two-byte answer with QuorvexReceiveSerialData, whose first byte is not
 * compared with the command (their call and trace lines appear in the log,
 * and each resets the last error on entry). Accepted models: 3 and 4
 * always; 0, 1 and 6 only on generation 3; -1, 2, 5, 7..10 never (6). A
 * model code outside -1..10 succeeds at once without traffic (getters give
 * 0). Entry: the connected-unit check (1, 6, 5). A failed send or receive
 * leaves its socket error (10060 after T), or 0 when the unit closed.
 * Blocking: at most T + the discard for the send and T for the receive
 * (getters: 2 × T when the answer comes as two pieces). Getters preset
 * their output to 0. No lock is taken.
 * @{
 */

/**
 * \brief Switches automatic output switching on or off (command 0xF1).
 * \param deviceIndex Slot of a connected unit.
 * \param active Non-zero switches it on.
 * \return 1, or 0.
 * \par Errors
 *   1, 6, 5 (entry); 6 model; send or receive failure.
 * \par Blocking
 *   2 × T at most.
 * \par Lock
 *   None.
 */
QUORVEX_API int QUORVEX_CALL QuorvexSetAutoSwitchingActive(int deviceIndex, int active);
/**
 * \brief Reads whether automatic output switching is on (command 0xE1).
 * \param deviceIndex Slot of a connected unit.
 * \param active Receives the answer's second byte as it is. Preset: 0.
 * \return 1, or 0.
 * \par Errors
 *   1, 6, 5 (entry; 6 also for a null active); 6 model; send or receive failure.
 * \par Blocking
 *   3 × T at most.
 * \par Lock
 *   None.
 */
QUORVEX_API int QUORVEX_CALL QuorvexGetAutoSwitchingActive(int deviceIndex, int *active);
/**
 * \brief Sets the switching time, rounded up to the next of the 33 table times (command 0xF2).
 *
 * The table is 100, 200, ... 2000 (steps of 100), then 3000, 4000, ...
 * 15000; times of 100 and below (0 and negative included) give the first
 * entry. The time is mapped before anything else is tested.
 *
 * \param deviceIndex Slot of a connected unit.
 * \param time Requested time, at most 15000.
 * \return 1, or 0.
 * \par Errors
 *   - 6: time above 15000, even on a library that is not initialised.
 *   - 1, 6, 5: the connected-unit check; 6 model; send or receive failure.
 * \par Blocking
 *   2 × T at most.
 * \par Lock
 *   None.
 */
QUORVEX_API int QUORVEX_CALL QuorvexSetAutoSwitchingTime(int deviceIndex, int time);
/**
 * \brief Reads the switching time (command 0xE2).
 * \param deviceIndex Slot of a connected unit.
 * \param time Receives the table time of the unit's index. Preset: 0.
 * \return 1, or 0.
 * \par Errors
 *   1, 6, 5 (entry; 6 also for a null time); 6 model; send or receive
 *   failure; 9 for an index beyond the table.
 * \par Blocking
 *   3 × T at most.
 * \par Lock
 *   None.
 */
QUORVEX_API int QUORVEX_CALL QuorvexGetAutoSwitchingTime(int deviceIndex, int *time);
/**
 * \brief Sets the mask of outputs that switch (command 0xF3).
 * \param deviceIndex Slot of a connected unit.
 * \param mask Bits 0..4 (outputs 0..4); higher bits are dropped.
 * \return 1, or 0.
 * \par Errors
 *   1, 6, 5 (entry); 6 model; send or receive failure.
 * \par Blocking
 *   2 × T at most.
 * \par Lock
 *   None.
 */
QUORVEX_API int QUORVEX_CALL QuorvexSetAutoSwitchingPio(int deviceIndex, int mask);
/**
 * \brief Reads the mask of outputs that switch (command 0xE3).
 * \param deviceIndex Slot of a connected unit.
 * \param mask Receives the answer's second byte, not masked. Preset: 0.
 * \return 1, or 0.
 * \par Errors
 *   1, 6, 5 (entry; 6 also for a null mask); 6 model; send or receive failure.
 * \par Blocking
 *   3 × T at most.
 * \par Lock
 *   None.
 */
QUORVEX_API int QUORVEX_CALL QuorvexGetAutoSwitchingPio(int deviceIndex, int *mask);

/** @} */

/**
 * \defgroup pulse Pulse counting
 * \brief The unit's pulse counting and continuous mode, counts, configuration and alert.
 *
 * The older members (one count, one configuration byte naming the channel)
 * need a model of set P: 0, 5 and 6. The newer members (a 32-bit count per
 * channel, a unit-wide and a per-channel configuration, the alert) need
 * generation 3 and a model of set R: 0, 1, 2, 4, 5 and 6. Readers send
 * their command and need the answer's first byte echoed; writers need the
 * whole command repeated.
 *
 * Every member: the connected-unit check (1, 6, 5); 6 for a null output;
 * then its own checks in the order listed (each 6, nothing sent); then 6
 * when the model is not in its set; a model code outside -1..10 then
 * succeeds without traffic, readers leaving their outputs as passed. One
 * exchange (at most 101 × T + 1.3 s) whose failures leave a socket error, 0
 * when the unit closed, or 9 when the echo fails. Readers leave their
 * outputs untouched on failure (no presets). No lock is taken.
 * @{
 */

/**
 * \brief Switches pulse mode on, unless the unit reports it on already (command 0xF4 0x01).
 *
 * Reads the state first with QuorvexPulseModeGetState (its own lines and
 * codes); when on, returns 1 without sending or writing its own result line.
 *
 * \param deviceIndex Slot of a connected unit of set P.
 * \return 1, or 0.
 * \par Errors
 *   1, 6, 5 (entry); those of the state read (6 for a model outside set P);
 *   socket error, 0 or 9 (exchange).
 * \par Blocking
 *   Two exchanges.
 * \par Lock
 *   None; another caller may use the unit between the two exchanges.
 */
QUORVEX_API int QUORVEX_CALL QuorvexPulseModeOn(int deviceIndex);
/**
 * \brief Switches pulse mode off, unless the unit reports it off already (command 0xF4 0x02).
 * \param deviceIndex Slot of a connected unit of set P.
 * \return 1, or 0.
 * \par Errors
 *   1, 6, 5 (entry); those of the state read (6 for a model outside set P);
 *   socket error, 0 or 9 (exchange).
 * \par Blocking
 *   Two exchanges.
 * \par Lock
 *   None.
 */
QUORVEX_API int QUORVEX_CALL QuorvexPulseModeOff(int deviceIndex);
/**
 * \brief Reads whether pulse mode is on (command 0xE4; an answer byte 0 means on).
 * \param deviceIndex Slot of a connected unit of set P.
 * \param state Receives 1 when on, 0 when off.
 * \return 1, or 0.
 * \par Errors
 *   1, 6, 5 (entry); 6 model; socket error, 0 or 9.
 * \par Blocking
 *   One exchange.
 * \par Lock
 *   None.
 */
QUORVEX_API int QUORVEX_CALL QuorvexPulseModeGetState(int deviceIndex, int *state);
/**
 * \brief Reads the 16-bit pulse count (command 0xF5 0x04).
 * \param deviceIndex Slot of a connected unit of set P.
 * \param count Receives the count 0..65535, or -1 when the unit flags an overflow.
 * \return 1, or 0.
 * \par Errors
 *   1, 6, 5 (entry); 6 model; socket error, 0 or 9.
 * \par Blocking
 *   One exchange.
 * \par Lock
 *   None.
 */
QUORVEX_API int QUORVEX_CALL QuorvexPulseModeGetCount(int deviceIndex, int *count);
/**
 * \brief Reads the 32-bit count of one channel (command 0xE5, channel).
 * \param deviceIndex Slot of a connected unit of generation 3 and set R.
 * \param channel 0..4.
 * \param count Receives the count (values of 2^31 and more as negative numbers).
 * \return 1, or 0.
 * \par Errors
 *   1, 6, 5 (entry); 6 generation, channel, model; socket error, 0 or 9.
 * \par Blocking
 *   One exchange.
 * \par Lock
 *   None.
 */
QUORVEX_API int QUORVEX_CALL QuorvexPulseModeGetCount2(int deviceIndex, int channel, int *count);
/**
 * \brief Sets the older configuration: channel, edge, mode and detect time (command 0xF6).
 * \param deviceIndex Slot of a connected unit of set P.
 * \param channel 0..4; 3 and 4 not on models 0 and 6.
 * \param edge 0 counts rising edges ("UP"), non-zero falling ("DOWN").
 * \param mode 0..3.
 * \param detectTime 0 or 4..20.
 * \return 1, or 0.
 * \par Errors
 *   1, 6, 5 (entry); 6 in this order: channel, mode, detectTime above 20,
 *   detectTime 1..3, channel 3 or 4 on models 0 and 6; 6 model; socket
 *   error, 0 or 9.
 * \par Blocking
 *   One exchange.
 * \par Lock
 *   None.
 */
QUORVEX_API int QUORVEX_CALL QuorvexPulseModeSetConfig(int deviceIndex, int channel, int edge,
                                                       int mode, int detectTime);
/**
 * \brief Reads the older configuration (command 0xE6).
 * \param deviceIndex Slot of a connected unit of set P.
 * \param channel Receives the channel (-1 when the unit's byte names none).
 * \param edge Receives 0 (rising) or 1 (falling).
 * \param mode Receives 0..3.
 * \param detectTime Receives the detect time byte.
 * \return 1, or 0.
 * \par Errors
 *   1, 6, 5 (entry); 6 model; socket error, 0 or 9.
 * \par Blocking
 *   One exchange.
 * \par Lock
 *   None.
 */
QUORVEX_API int QUORVEX_CALL QuorvexPulseModeGetConfig(int deviceIndex, int *channel, int *edge,
                                                       int *mode, int *detectTime);
/**
 * \brief Sets the newer unit-wide configuration: mode and detect time (command 0xF8).
 * \param deviceIndex Slot of a connected unit of generation 3 and set R.
 * \param mode 0..3.
 * \param detectTime 0 or 4..20.
 * \return 1, or 0.
 * \par Errors
 *   1, 6, 5 (entry); 6 in this order: generation, mode, detectTime; 6
 *   model; socket error, 0 or 9.
 * \par Blocking
 *   One exchange.
 * \par Lock
 *   None.
 */
QUORVEX_API int QUORVEX_CALL QuorvexPulseModeSetConfig2(int deviceIndex, int mode, int detectTime);
/**
 * \brief Reads the newer unit-wide configuration (command 0xE8).
 * \param deviceIndex Slot of a connected unit of generation 3 and set R.
 * \param mode Receives 0..3.
 * \param detectTime Receives the detect time byte.
 * \return 1, or 0.
 * \par Errors
 *   1, 6, 5 (entry); 6 generation, model; socket error, 0 or 9.
 * \par Blocking
 *   One exchange.
 * \par Lock
 *   None.
 */
QUORVEX_API int QUORVEX_CALL QuorvexPulseModeGetConfig2(int deviceIndex, int *mode,
                                                        int *detectTime);
/**
 * \brief Sets whether a channel counts, and on which edge (command 0xFB).
 * \param deviceIndex Slot of a connected unit of generation 3 and set R.
 * \param channel 0..4.
 * \param enable Non-zero counts on this channel.
 * \param edge 0 rising, non-zero falling.
 * \return 1, or 0.
 * \par Errors
 *   1, 6, 5 (entry); 6 in this order: channel, generation; 6 model; socket
 *   error, 0 or 9.
 * \par Blocking
 *   One exchange.
 * \par Lock
 *   None.
 */
QUORVEX_API int QUORVEX_CALL QuorvexPulseModeSetConfigChannel(int deviceIndex, int channel,
                                                              int enable, int edge);
/**
 * \brief Reads whether a channel counts, and on which edge (command 0xEB, channel).
 * \param deviceIndex Slot of a connected unit of generation 3 and set R.
 * \param channel 0..4.
 * \param enable Receives 1 when the channel counts.
 * \param edge Receives 0 (rising) or 1 (falling).
 * \return 1, or 0.
 * \par Errors
 *   1, 6, 5 (entry); 6 in this order: channel, generation; 6 model; socket
 *   error, 0 or 9.
 * \par Blocking
 *   One exchange.
 * \par Lock
 *   None.
 */
QUORVEX_API int QUORVEX_CALL QuorvexPulseModeGetConfigChannel(int deviceIndex, int channel,
                                                              int *enable, int *edge);
/**
 * \brief Sets the alert: channel, mode and value (command 0xF9).
 * \param deviceIndex Slot of a connected unit of generation 3 and set R.
 * \param channel 0..4.
 * \param alertMode Its low two bits are sent (no range check).
 * \param alertValue 32-bit value.
 * \return 1, or 0.
 * \par Errors
 *   1, 6, 5 (entry); 6 in this order: generation, channel; 6 model; socket
 *   error, 0 or 9.
 * \par Blocking
 *   One exchange.
 * \par Lock
 *   None.
 */
QUORVEX_API int QUORVEX_CALL QuorvexPulseModeSetAlart(int deviceIndex, int channel, int alertMode,
                                                      unsigned int alertValue);
/**
 * \brief Reads the alert setting (command 0xE9).
 * \param deviceIndex Slot of a connected unit of generation 3 and set R.
 * \param channel Receives the channel, 0..7.
 * \param alertMode Receives 0..3.
 * \param alertValue Receives the 32-bit value.
 * \return 1, or 0.
 * \par Errors
 *   1, 6, 5 (entry); 6 generation, model; socket error, 0 or 9.
 * \par Blocking
 *   One exchange.
 * \par Lock
 *   None.
 */
QUORVEX_API int QUORVEX_CALL QuorvexPulseModeGetAlart(int deviceIndex, int *channel,
                                                      int *alertMode, unsigned int *alertValue);
/**
 * \brief Switches continuous mode on (command 0xF7 0x01, always sent).
 * \param deviceIndex Slot of a connected unit of set P.
 * \return 1, or 0.
 * \par Errors
 *   1, 6, 5 (entry); 6 model; socket error, 0 or 9.
 * \par Blocking
 *   One exchange.
 * \par Lock
 *   None.
 */
QUORVEX_API int QUORVEX_CALL QuorvexPulseModeContinuesOn(int deviceIndex);
/**
 * \brief Switches continuous mode off (command 0xF7 0x02, always sent).
 * \param deviceIndex Slot of a connected unit of set P.
 * \return 1, or 0.
 * \par Errors
 *   1, 6, 5 (entry); 6 model; socket error, 0 or 9.
 * \par Blocking
 *   One exchange.
 * \par Lock
 *   None.
 */
QUORVEX_API int QUORVEX_CALL QuorvexPulseModeContinuesOff(int deviceIndex);
/**
 * \brief Reads whether continuous mode is on (command 0xE7; a non-zero answer byte means on).
 * \param deviceIndex Slot of a connected unit of set P.
 * \param state Receives 1 when on, 0 when off.
 * \return 1, or 0.
 * \par Errors
 *   1, 6, 5 (entry); 6 model; socket error, 0 or 9.
 * \par Blocking
 *   One exchange.
 * \par Lock
 *   None.
 */
QUORVEX_API int QUORVEX_CALL QuorvexPulseModeContinuesGetState(int deviceIndex, int *state);

/** @} */

#ifdef __cplusplus
}
#endif

#endif /* QUORVEX_H */
