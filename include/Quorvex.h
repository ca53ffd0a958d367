/*
 * Quorvex: find, configure and drive VORTX Ethernet digital-I/O units.
 *
 * Every function returns a 32-bit signed int. Most return 1 for success and
 * 0 for failure; QuorvexSearch returns the number of units found or -1; the
 * connect functions return the slot index or -1; the serial data functions
 * return byte counts. The reason for a failure is kept in one process-wide
 * last-error value (QuorvexGetLastError): a library code 0..13 or a socket
 * layer error number (10000 and above, Winsock numbers on every system).
 * Each thread also has its own copy (QuorvexGetThreadLastError, an
 * extension): the error of the last call made by that thread.
 *
 * Units are named by their slot index (deviceIndex, 0..255) in the table that
 * the last QuorvexSearch filled. Buffers are owned by the caller; their sizes
 * are not passed, each function says how much it writes.
 */
#ifndef QUORVEX_H
#define QUORVEX_H

#if defined(_WIN32)
#define QUORVEX_CALL __stdcall
#define QUORVEX_API
#elif defined(QUORVEX_BUILDING_LIBRARY)
#define QUORVEX_CALL
#define QUORVEX_API __attribute__((visibility("default")))
#else
#define QUORVEX_CALL
#define QUORVEX_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Library version reported by QuorvexGetDllVersion. */
#define QUORVEX_DLL_VERSION 128

/* Trace log categories for QuorvexSetLogLevel (file QuorvexLog.csv in the
 * current directory). */
#define QUORVEX_LOG_CALL 1
#define QUORVEX_LOG_RESULT 2
#define QUORVEX_LOG_TRACE 4
#define QUORVEX_LOG_ERROR 8

/* ---- Lifecycle, version, log level ---------------------------------- */

/* Starts the socket layer and resets the library state. 1, or 0 when the
 * socket layer cannot be started. */
QUORVEX_API int QUORVEX_CALL QuorvexInit(void);
/* Closes every open tunnel and stops the socket layer. Always 1. */
QUORVEX_API int QUORVEX_CALL QuorvexEnd(void);
/* Always 128. */
QUORVEX_API int QUORVEX_CALL QuorvexGetDllVersion(void);
/* Sets the trace log mask (QUORVEX_LOG_* bits). QuorvexInit resets it to 0. */
QUORVEX_API int QUORVEX_CALL QuorvexSetLogLevel(int logMask);

/* ---- Last error ------------------------------------------------------- */

QUORVEX_API int QUORVEX_CALL QuorvexGetLastError(void);
/* Copies the message of the last error into text, terminator included. Codes
 * 0..13 give Japanese texts in code page 932 (at most 71 bytes); socket
 * errors give the system's text, which can be longer (allow 512 bytes). */
QUORVEX_API int QUORVEX_CALL QuorvexGetLastErrorMessage(char *text);

/* ---- Search ------------------------------------------------------------ */

/* Broadcasts the discovery query and fills the unit table; ends after waitMs
 * without a reply. Returns the number of units, or -1. */
QUORVEX_API int QUORVEX_CALL QuorvexSearch(int waitMs);
/* Whether search identifies units whose data port equals port. */
QUORVEX_API int QUORVEX_CALL QuorvexSetAutoRequestIdModel(int enable, int port);

/* ---- Connections -------------------------------------------------------- */

QUORVEX_API int QUORVEX_CALL QuorvexConnect(int deviceIndex);
QUORVEX_API int QUORVEX_CALL QuorvexConnectByIdModel(int unitId, int model);
QUORVEX_API int QUORVEX_CALL QuorvexConnectByIpAddress(const char *ipText);
QUORVEX_API int QUORVEX_CALL QuorvexConnectByMacAddress(const unsigned char *mac);
/* Reaches a unit through a router that forwards configPort to it; appends the
 * unit to the table. dataPort 0 keeps the port of the unit's setup record. */
QUORVEX_API int QUORVEX_CALL QuorvexConnectOverIPMasquerade(const char *host, int timeoutMs,
                                                            int dataPort, int cpPort,
                                                            int configPort);
QUORVEX_API int QUORVEX_CALL QuorvexConnectDirect(const char *host, int timeoutMs);
QUORVEX_API int QUORVEX_CALL QuorvexClose(int deviceIndex);

/* ---- Device information ------------------------------------------------ */

/* ipText: at least 16 bytes. */
QUORVEX_API int QUORVEX_CALL QuorvexGetIpAddress(int deviceIndex, char *ipText);
/* mac: at least 6 bytes. */
QUORVEX_API int QUORVEX_CALL QuorvexGetMacAddress(int deviceIndex, unsigned char *mac);
/* major * 100 + minor * 10 of the module firmware. */
QUORVEX_API int QUORVEX_CALL QuorvexGetFirmVersion(int deviceIndex, int *version);
/* Sets *firmType to the two type characters inside the library's table (no
 * terminator; read exactly two). */
QUORVEX_API int QUORVEX_CALL QuorvexGetFirmType(int deviceIndex, char **firmType);
/* firmType: at least 2 bytes; two characters copied, no terminator. */
QUORVEX_API int QUORVEX_CALL QuorvexGetFirmType2(int deviceIndex, char *firmType);
QUORVEX_API int QUORVEX_CALL QuorvexGetId(int deviceIndex, int *unitId);
QUORVEX_API int QUORVEX_CALL QuorvexGetModel(int deviceIndex, int *model);
QUORVEX_API int QUORVEX_CALL QuorvexSetTimeOut(int deviceIndex, int timeoutMs);
QUORVEX_API int QUORVEX_CALL QuorvexSetModel(int deviceIndex, int model);

/* ---- Serial port parameters of the network module ---------------------- */

QUORVEX_API int QUORVEX_CALL QuorvexSetSerialParameter(int deviceIndex, int baudRate, int dataBits,
                                                       int parity, int stopBits, int flowControl,
                                                       int port);
QUORVEX_API int QUORVEX_CALL QuorvexGetSerialParameter(int deviceIndex, int *baudRate,
                                                       int *dataBits, int *parity, int *stopBits,
                                                       int *flowControl, int *port);

/* ---- Network address, restart, performance ----------------------------- */

QUORVEX_API int QUORVEX_CALL QuorvexSetIpAddress(unsigned char macByte5, unsigned char macByte6,
                                                 unsigned char ip1, unsigned char ip2,
                                                 unsigned char ip3, unsigned char ip4);
QUORVEX_API int QUORVEX_CALL QuorvexFirstFoundSetIpAddress(int waitMs, unsigned char ip1,
                                                           unsigned char ip2, unsigned char ip3,
                                                           unsigned char ip4);
QUORVEX_API int QUORVEX_CALL QuorvexReset(int deviceIndex);
QUORVEX_API int QUORVEX_CALL QuorvexSetPerformance(int deviceIndex, int enable);

/* ---- Configurable pins of the network module --------------------------- */

QUORVEX_API int QUORVEX_CALL QuorvexSetCPMode(int deviceIndex, int cpMode1, int cpMode2,
                                              int cpMode3, int cpFlag);
QUORVEX_API int QUORVEX_CALL QuorvexGetCPMode(int deviceIndex, int *cpMode1, int *cpMode2,
                                              int *cpMode3, int *cpFlag);
QUORVEX_API int QUORVEX_CALL QuorvexInCP(int deviceIndex, int *cp1, int *cp2, int *cp3);
QUORVEX_API int QUORVEX_CALL QuorvexOutCP(int deviceIndex, int cp1, int cp2, int cp3);

/* ---- Factory defaults ---------------------------------------------------- */

QUORVEX_API int QUORVEX_CALL QuorvexSetXPortDefault(int deviceIndex);

/* ---- Serial pass-through and identification ----------------------------- */

/* Sends length bytes; returns the count the socket accepted, 0 on failure.
 * A negative length is refused (0, error 6). */
QUORVEX_API int QUORVEX_CALL QuorvexSendSerialData(int deviceIndex, const unsigned char *data,
                                                   int length);
/* One receive of at most size bytes; returns the count, 0 on failure or when
 * the unit closed the connection. A negative size is refused (0, error 6). */
QUORVEX_API int QUORVEX_CALL QuorvexReceiveSerialData(int deviceIndex, unsigned char *buffer,
                                                      int size);
QUORVEX_API int QUORVEX_CALL QuorvexRequestIdModel(int deviceIndex, int *unitId, int *model);

/* ---- Digital inputs and outputs ------------------------------------------ */

QUORVEX_API int QUORVEX_CALL QuorvexInPio(int deviceIndex, int channel, int *value);
QUORVEX_API int QUORVEX_CALL QuorvexInPioAll(int deviceIndex, int *bits);
QUORVEX_API int QUORVEX_CALL QuorvexOutPio(int deviceIndex, int channel, int value);
QUORVEX_API int QUORVEX_CALL QuorvexOutPioAll(int deviceIndex, int bits);
QUORVEX_API int QUORVEX_CALL QuorvexGetOut(int deviceIndex, int channel, int *value);
QUORVEX_API int QUORVEX_CALL QuorvexGetOutAll(int deviceIndex, int *bits);

/* ---- Microcontroller firmware -------------------------------------------- */

/* Runs one loader dialogue. count is the number of two-byte data steps, and
 * the size command carries it: step i sends data[2i] and data[2i + 1], so
 * exactly 2 * count bytes of data are read. count above 65535, or a null data
 * with count above 0, is refused (0, error 6) before anything is sent; 0 or
 * less sends no step (the size command then says 0). Models 1, 2 and -1 are
 * refused (6); models other than 0, 3, 4, 5, 6 succeed without sending.
 * startAddress appears only in the trace log. */
QUORVEX_API int QUORVEX_CALL QuorvexPicFirmwareUpdate(int deviceIndex, int startAddress,
                                                      const unsigned char *data, int count);
/* Parses zero-terminated Intel HEX text (records 00 and 01, CR/LF between
 * records) and loads each block of contiguous addresses with
 * QuorvexPicFirmwareUpdate, passing the number of steps the block fills (an
 * odd last byte is padded with 0xFF), with a 100 ms pause after every block
 * but the last. Returns the result of the last block; 0 with error 6 on a
 * malformed text, a record cut short by the end of the text or a block longer
 * than 65536 bytes (blocks before the fault stay sent). */
QUORVEX_API int QUORVEX_CALL QuorvexPicFirmwareUpdateIntelHex(int deviceIndex, const char *hexText);

/* Extension (not one of the 80 original exports): progress of firmware
 * uploads. The callback runs on the caller's thread inside the two firmware
 * functions: once when a block's dialogue starts, after each data step, and
 * once when the dialogue has completed. stepsTotal is count for
 * QuorvexPicFirmwareUpdate and the steps of every block of the text for
 * QuorvexPicFirmwareUpdateIntelHex (stepsDone counts on across its blocks).
 * Blocks that send nothing (refused or skipped models) make no calls. The
 * callback must not call the library's functions for the unit being updated.
 * A null callback switches progress off. Keeps lastError; always 1. */
typedef void(QUORVEX_CALL *QuorvexFirmwareProgress)(int stepsDone, int stepsTotal, void *context);
QUORVEX_API int QUORVEX_CALL QuorvexSetFirmwareProgress(QuorvexFirmwareProgress callback,
                                                        void *context);

/* ---- Threads -----------------------------------------------------------
 *
 * The library starts no threads: every function runs on the caller's thread
 * and returns when its work is done. Different units may be driven from
 * different threads at the same time, one thread per unit at a time: digital
 * inputs and outputs, unit timing and mail parameters, automatic switching,
 * pulse counting, firmware updates, serial pass-through and identification
 * (QuorvexRequestIdModel), the configurable pins, serial parameters, network
 * address, restart, performance, factory defaults and device information.
 * Two threads must not drive the same unit at once: the exchanges of one unit
 * share its connection and are not protected against interleaving.
 *
 * QuorvexSearch clears the unit table, closes every open connection and fills
 * the table again: no function that names a unit by deviceIndex may run
 * beside it, above all none that uses a connection (everything above,
 * QuorvexClose included). Run searches while no other thread works on the
 * units, then hand the units out again.
 *
 * One lock (tableLock) serialises QuorvexSearch (for its whole run) with the
 * connect functions: QuorvexConnect, QuorvexConnectByIdModel,
 * QuorvexConnectByIpAddress and QuorvexConnectByMacAddress hold it while they
 * open the connection, QuorvexConnectOverIPMasquerade and QuorvexConnectDirect
 * while they add the unit to the table and connect. No other function takes
 * it. QuorvexInit and QuorvexEnd run while no other call is in progress.
 *
 * QuorvexGetLastError reads the one value that every thread's calls write;
 * under threads read QuorvexGetThreadLastError instead. */

/* Extension (not one of the 80 original exports): the error of the last call
 * made by the calling thread. Every function that sets the process-wide
 * value (QuorvexGetLastError) sets the calling thread's copy to the same
 * code; a thread that has made no call reads 0. Works in every state of the
 * library, also before QuorvexInit; keeps both values. */
QUORVEX_API int QUORVEX_CALL QuorvexGetThreadLastError(void);
/* Extension: as QuorvexGetLastErrorMessage, for the calling thread's error
 * (QuorvexGetThreadLastError). Always 1. */
QUORVEX_API int QUORVEX_CALL QuorvexGetThreadLastErrorMessage(char *text);

/* ---- Unit timing and mail parameters ------------------------------------- */

QUORVEX_API int QUORVEX_CALL QuorvexSetDisconnectionTime(int deviceIndex, int time);
QUORVEX_API int QUORVEX_CALL QuorvexGetDisconnectionTime(int deviceIndex, int *time);
QUORVEX_API int QUORVEX_CALL QuorvexSetNoticeTime(int deviceIndex, int time);
QUORVEX_API int QUORVEX_CALL QuorvexGetNoticeTime(int deviceIndex, int *time);
QUORVEX_API int QUORVEX_CALL QuorvexSetResendWaitTime(int deviceIndex, int time);
QUORVEX_API int QUORVEX_CALL QuorvexGetResendWaitTime(int deviceIndex, int *time);
QUORVEX_API int QUORVEX_CALL QuorvexSetDiDetectTime(int deviceIndex, int time);
QUORVEX_API int QUORVEX_CALL QuorvexGetDiDetectTime(int deviceIndex, int *time);
QUORVEX_API int QUORVEX_CALL QuorvexSetDiMailLogic(int deviceIndex, int logic);
QUORVEX_API int QUORVEX_CALL QuorvexGetDiMailLogic(int deviceIndex, int *logic);
QUORVEX_API int QUORVEX_CALL QuorvexSetDiMailEnable(int deviceIndex, int enable);
QUORVEX_API int QUORVEX_CALL QuorvexGetDiMailEnable(int deviceIndex, int *enable);

/* ---- Automatic output switching ------------------------------------------- */

QUORVEX_API int QUORVEX_CALL QuorvexSetAutoSwitchingActive(int deviceIndex, int active);
QUORVEX_API int QUORVEX_CALL QuorvexGetAutoSwitchingActive(int deviceIndex, int *active);
QUORVEX_API int QUORVEX_CALL QuorvexSetAutoSwitchingTime(int deviceIndex, int time);
QUORVEX_API int QUORVEX_CALL QuorvexGetAutoSwitchingTime(int deviceIndex, int *time);
QUORVEX_API int QUORVEX_CALL QuorvexSetAutoSwitchingPio(int deviceIndex, int mask);
QUORVEX_API int QUORVEX_CALL QuorvexGetAutoSwitchingPio(int deviceIndex, int *mask);

/* ---- Pulse counting -------------------------------------------------------- */

QUORVEX_API int QUORVEX_CALL QuorvexPulseModeOn(int deviceIndex);
QUORVEX_API int QUORVEX_CALL QuorvexPulseModeOff(int deviceIndex);
QUORVEX_API int QUORVEX_CALL QuorvexPulseModeGetState(int deviceIndex, int *state);
QUORVEX_API int QUORVEX_CALL QuorvexPulseModeGetCount(int deviceIndex, int *count);
QUORVEX_API int QUORVEX_CALL QuorvexPulseModeGetCount2(int deviceIndex, int channel, int *count);
QUORVEX_API int QUORVEX_CALL QuorvexPulseModeSetConfig(int deviceIndex, int channel, int edge,
                                                       int mode, int detectTime);
QUORVEX_API int QUORVEX_CALL QuorvexPulseModeGetConfig(int deviceIndex, int *channel, int *edge,
                                                       int *mode, int *detectTime);
QUORVEX_API int QUORVEX_CALL QuorvexPulseModeSetConfig2(int deviceIndex, int mode, int detectTime);
QUORVEX_API int QUORVEX_CALL QuorvexPulseModeGetConfig2(int deviceIndex, int *mode,
                                                        int *detectTime);
QUORVEX_API int QUORVEX_CALL QuorvexPulseModeSetConfigChannel(int deviceIndex, int channel,
                                                              int enable, int edge);
QUORVEX_API int QUORVEX_CALL QuorvexPulseModeGetConfigChannel(int deviceIndex, int channel,
                                                              int *enable, int *edge);
QUORVEX_API int QUORVEX_CALL QuorvexPulseModeSetAlart(int deviceIndex, int channel, int alertMode,
                                                      unsigned int alertValue);
QUORVEX_API int QUORVEX_CALL QuorvexPulseModeGetAlart(int deviceIndex, int *channel,
                                                      int *alertMode, unsigned int *alertValue);
QUORVEX_API int QUORVEX_CALL QuorvexPulseModeContinuesOn(int deviceIndex);
QUORVEX_API int QUORVEX_CALL QuorvexPulseModeContinuesOff(int deviceIndex);
QUORVEX_API int QUORVEX_CALL QuorvexPulseModeContinuesGetState(int deviceIndex, int *state);

#ifdef __cplusplus
}
#endif

#endif /* QUORVEX_H */
