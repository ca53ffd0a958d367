// P/Invoke declarations of Quorvex.dll (libquorvex.so on Linux) for C#.
//
// Every export returns a 32-bit int (1/0, or an index/-1, or a byte count;
// see Quorvex.h); the reason of a failure is QuorvexGetLastError(), its text
// QuorvexText.LastErrorMessage(); under threads the calling thread's own
// error, QuorvexText.ThreadLastError() and QuorvexText.ThreadLastErrorMessage(),
// which QuorvexException carries. Marshalling:
//   int              -> int          int *           -> out int
//   unsigned int     -> uint         unsigned int *  -> out uint
//   unsigned char    -> byte         unsigned char * -> byte[] (caller's buffer)
//   const char *     -> string (ANSI, zero-terminated)
//   char * (output)  -> byte[] of the documented size; texts are Shift_JIS
//   char **          -> out IntPtr (two characters inside the library, no terminator)
// The exports use __stdcall (the only convention on 64-bit Windows) under
// their exact names.
//
// On Linux, map the name "Quorvex" to libquorvex.so.1: with Mono through a
// <dllmap dll="Quorvex" target="libquorvex.so.1"/> in the program's .config
// file, with .NET through NativeLibrary.SetDllImportResolver.

using System;
using System.Globalization;
using System.Runtime.InteropServices;
using System.Text;

namespace Quorvex
{
    /// <summary>Firmware upload progress, called on the caller's thread inside the
    /// firmware functions.</summary>
    [UnmanagedFunctionPointer(CallingConvention.StdCall)]
    public delegate void QuorvexFirmwareProgress(int stepsDone, int stepsTotal, IntPtr context);

    /// <summary>The library's exports, one to one.</summary>
    public static class NativeMethods
    {
        public const string Dll = "Quorvex";
        private const CallingConvention Call = CallingConvention.StdCall;
        private const CharSet Chars = CharSet.Ansi;

        /// <summary>Library version that QuorvexGetDllVersion reports.</summary>
        public const int DllVersion = 128;

        // Trace log categories for QuorvexSetLogLevel.
        public const int LogCall = 1;
        public const int LogResult = 2;
        public const int LogTrace = 4;
        public const int LogError = 8;

        /// <summary>Room for QuorvexGetLastErrorMessage: the library's texts need at
        /// most 71 bytes, a system text can be longer.</summary>
        public const int MessageBufferSize = 1024;

        // ---- Lifecycle, version, log level
        [DllImport(Dll, CallingConvention = Call, CharSet = Chars, ExactSpelling = true)]
        public static extern int QuorvexInit();
        [DllImport(Dll, CallingConvention = Call, CharSet = Chars, ExactSpelling = true)]
        public static extern int QuorvexEnd();
        [DllImport(Dll, CallingConvention = Call, CharSet = Chars, ExactSpelling = true)]
        public static extern int QuorvexGetDllVersion();
        [DllImport(Dll, CallingConvention = Call, CharSet = Chars, ExactSpelling = true)]
        public static extern int QuorvexSetLogLevel(int logMask);

        // ---- Last error (messages are Shift_JIS bytes: see QuorvexText)
        [DllImport(Dll, CallingConvention = Call, CharSet = Chars, ExactSpelling = true)]
        public static extern int QuorvexGetLastError();
        [DllImport(Dll, CallingConvention = Call, CharSet = Chars, ExactSpelling = true)]
        public static extern int QuorvexGetLastErrorMessage([Out] byte[] text);

        // ---- Search
        [DllImport(Dll, CallingConvention = Call, CharSet = Chars, ExactSpelling = true)]
        public static extern int QuorvexSearch(int waitMs);
        [DllImport(Dll, CallingConvention = Call, CharSet = Chars, ExactSpelling = true)]
        public static extern int QuorvexSetAutoRequestIdModel(int enable, int port);

        // ---- Connections (results: slot index, or -1)
        [DllImport(Dll, CallingConvention = Call, CharSet = Chars, ExactSpelling = true)]
        public static extern int QuorvexConnect(int deviceIndex);
        [DllImport(Dll, CallingConvention = Call, CharSet = Chars, ExactSpelling = true)]
        public static extern int QuorvexConnectByIdModel(int unitId, int model);
        [DllImport(Dll, CallingConvention = Call, CharSet = Chars, ExactSpelling = true)]
        public static extern int QuorvexConnectByIpAddress(
                                                           [MarshalAs(UnmanagedType.LPStr)] string ipText);
        [DllImport(Dll, CallingConvention = Call, CharSet = Chars, ExactSpelling = true)]
        public static extern int QuorvexConnectByMacAddress([In] byte[] mac);
        [DllImport(Dll, CallingConvention = Call, CharSet = Chars, ExactSpelling = true)]
        public static extern int QuorvexConnectOverIPMasquerade(
                                                                [MarshalAs(UnmanagedType.LPStr)] string host,
                                                                int timeoutMs, int dataPort,
                                                                int cpPort, int configPort);
        [DllImport(Dll, CallingConvention = Call, CharSet = Chars, ExactSpelling = true)]
        public static extern int QuorvexConnectDirect([MarshalAs(UnmanagedType.LPStr)] string host,
                                                      int timeoutMs);
        [DllImport(Dll, CallingConvention = Call, CharSet = Chars, ExactSpelling = true)]
        public static extern int QuorvexClose(int deviceIndex);

        // ---- Device information (ipText: 16 bytes, mac: 6 bytes, firmType: 2 bytes)
        [DllImport(Dll, CallingConvention = Call, CharSet = Chars, ExactSpelling = true)]
        public static extern int QuorvexGetIpAddress(int deviceIndex, [Out] byte[] ipText);
        [DllImport(Dll, CallingConvention = Call, CharSet = Chars, ExactSpelling = true)]
        public static extern int QuorvexGetMacAddress(int deviceIndex, [Out] byte[] mac);
        [DllImport(Dll, CallingConvention = Call, CharSet = Chars, ExactSpelling = true)]
        public static extern int QuorvexGetFirmVersion(int deviceIndex, out int version);
        [DllImport(Dll, CallingConvention = Call, CharSet = Chars, ExactSpelling = true)]
        public static extern int QuorvexGetFirmType(int deviceIndex, out IntPtr firmType);
        [DllImport(Dll, CallingConvention = Call, CharSet = Chars, ExactSpelling = true)]
        public static extern int QuorvexGetFirmType2(int deviceIndex, [Out] byte[] firmType);
        [DllImport(Dll, CallingConvention = Call, CharSet = Chars, ExactSpelling = true)]
        public static extern int QuorvexGetId(int deviceIndex, out int unitId);
        [DllImport(Dll, CallingConvention = Call, CharSet = Chars, ExactSpelling = true)]
        public static extern int QuorvexGetModel(int deviceIndex, out int model);
        [DllImport(Dll, CallingConvention = Call, CharSet = Chars, ExactSpelling = true)]
        public static extern int QuorvexSetTimeOut(int deviceIndex, int timeoutMs);
        [DllImport(Dll, CallingConvention = Call, CharSet = Chars, ExactSpelling = true)]
        public static extern int QuorvexSetModel(int deviceIndex, int model);

        // ---- Serial port parameters of the network module
        [DllImport(Dll, CallingConvention = Call, CharSet = Chars, ExactSpelling = true)]
        public static extern int QuorvexSetSerialParameter(int deviceIndex, int baudRate,
                                                           int dataBits, int parity, int stopBits,
                                                           int flowControl, int port);
        [DllImport(Dll, CallingConvention = Call, CharSet = Chars, ExactSpelling = true)]
        public static extern int QuorvexGetSerialParameter(int deviceIndex, out int baudRate,
                                                           out int dataBits, out int parity,
                                                           out int stopBits, out int flowControl,
                                                           out int port);

        // ---- Network address, restart, performance
        [DllImport(Dll, CallingConvention = Call, CharSet = Chars, ExactSpelling = true)]
        public static extern int QuorvexSetIpAddress(byte macByte5, byte macByte6, byte ip1,
                                                     byte ip2, byte ip3, byte ip4);
        [DllImport(Dll, CallingConvention = Call, CharSet = Chars, ExactSpelling = true)]
        public static extern int QuorvexFirstFoundSetIpAddress(int waitMs, byte ip1, byte ip2,
                                                               byte ip3, byte ip4);
        [DllImport(Dll, CallingConvention = Call, CharSet = Chars, ExactSpelling = true)]
        public static extern int QuorvexReset(int deviceIndex);
        [DllImport(Dll, CallingConvention = Call, CharSet = Chars, ExactSpelling = true)]
        public static extern int QuorvexSetPerformance(int deviceIndex, int enable);

        // ---- Configurable pins of the network module
        [DllImport(Dll, CallingConvention = Call, CharSet = Chars, ExactSpelling = true)]
        public static extern int QuorvexSetCPMode(int deviceIndex, int cpMode1, int cpMode2,
                                                  int cpMode3, int cpFlag);
        [DllImport(Dll, CallingConvention = Call, CharSet = Chars, ExactSpelling = true)]
        public static extern int QuorvexGetCPMode(int deviceIndex, out int cpMode1, out int cpMode2,
                                                  out int cpMode3, out int cpFlag);
        [DllImport(Dll, CallingConvention = Call, CharSet = Chars, ExactSpelling = true)]
        public static extern int QuorvexInCP(int deviceIndex, out int cp1, out int cp2,
                                             out int cp3);
        [DllImport(Dll, CallingConvention = Call, CharSet = Chars, ExactSpelling = true)]
        public static extern int QuorvexOutCP(int deviceIndex, int cp1, int cp2, int cp3);

        // ---- Factory defaults
        [DllImport(Dll, CallingConvention = Call, CharSet = Chars, ExactSpelling = true)]
        public static extern int QuorvexSetXPortDefault(int deviceIndex);

        // ---- Serial pass-through (results: byte counts) and identification
        [DllImport(Dll, CallingConvention = Call, CharSet = Chars, ExactSpelling = true)]
        public static extern int QuorvexSendSerialData(int deviceIndex, [In] byte[] data,
                                                       int length);
        [DllImport(Dll, CallingConvention = Call, CharSet = Chars, ExactSpelling = true)]
        public static extern int QuorvexReceiveSerialData(int deviceIndex, [Out] byte[] buffer,
                                                          int size);
        [DllImport(Dll, CallingConvention = Call, CharSet = Chars, ExactSpelling = true)]
        public static extern int QuorvexRequestIdModel(int deviceIndex, out int unitId,
                                                       out int model);

        // ---- Digital inputs and outputs
        [DllImport(Dll, CallingConvention = Call, CharSet = Chars, ExactSpelling = true)]
        public static extern int QuorvexInPio(int deviceIndex, int channel, out int value);
        [DllImport(Dll, CallingConvention = Call, CharSet = Chars, ExactSpelling = true)]
        public static extern int QuorvexInPioAll(int deviceIndex, out int bits);
        [DllImport(Dll, CallingConvention = Call, CharSet = Chars, ExactSpelling = true)]
        public static extern int QuorvexOutPio(int deviceIndex, int channel, int value);
        [DllImport(Dll, CallingConvention = Call, CharSet = Chars, ExactSpelling = true)]
        public static extern int QuorvexOutPioAll(int deviceIndex, int bits);
        [DllImport(Dll, CallingConvention = Call, CharSet = Chars, ExactSpelling = true)]
        public static extern int QuorvexGetOut(int deviceIndex, int channel, out int value);
        [DllImport(Dll, CallingConvention = Call, CharSet = Chars, ExactSpelling = true)]
        public static extern int QuorvexGetOutAll(int deviceIndex, out int bits);

        // ---- Microcontroller firmware (data: 2 * count bytes)
        [DllImport(Dll, CallingConvention = Call, CharSet = Chars, ExactSpelling = true)]
        public static extern int QuorvexPicFirmwareUpdate(int deviceIndex, int startAddress,
                                                          [In] byte[] data, int count);
        [DllImport(Dll, CallingConvention = Call, CharSet = Chars, ExactSpelling = true)]
        public static extern int QuorvexPicFirmwareUpdateIntelHex(int deviceIndex,
                                                                  [MarshalAs(UnmanagedType.LPStr)] string hexText);

        // ---- Extension beside the 80 original exports: firmware upload progress.
        // Keep the delegate referenced (e.g. in a static field) while it is set.
        [DllImport(Dll, CallingConvention = Call, CharSet = Chars, ExactSpelling = true)]
        public static extern int QuorvexSetFirmwareProgress(QuorvexFirmwareProgress callback,
                                                            IntPtr context);

        // ---- Extension: the last error of the calling thread (see QuorvexText).
        [DllImport(Dll, CallingConvention = Call, CharSet = Chars, ExactSpelling = true)]
        public static extern int QuorvexGetThreadLastError();
        [DllImport(Dll, CallingConvention = Call, CharSet = Chars, ExactSpelling = true)]
        public static extern int QuorvexGetThreadLastErrorMessage([Out] byte[] text);

        // ---- Unit timing and mail parameters
        [DllImport(Dll, CallingConvention = Call, CharSet = Chars, ExactSpelling = true)]
        public static extern int QuorvexSetDisconnectionTime(int deviceIndex, int time);
        [DllImport(Dll, CallingConvention = Call, CharSet = Chars, ExactSpelling = true)]
        public static extern int QuorvexGetDisconnectionTime(int deviceIndex, out int time);
        [DllImport(Dll, CallingConvention = Call, CharSet = Chars, ExactSpelling = true)]
        public static extern int QuorvexSetNoticeTime(int deviceIndex, int time);
        [DllImport(Dll, CallingConvention = Call, CharSet = Chars, ExactSpelling = true)]
        public static extern int QuorvexGetNoticeTime(int deviceIndex, out int time);
        [DllImport(Dll, CallingConvention = Call, CharSet = Chars, ExactSpelling = true)]
        public static extern int QuorvexSetResendWaitTime(int deviceIndex, int time);
        [DllImport(Dll, CallingConvention = Call, CharSet = Chars, ExactSpelling = true)]
        public static extern int QuorvexGetResendWaitTime(int deviceIndex, out int time);
        [DllImport(Dll, CallingConvention = Call, CharSet = Chars, ExactSpelling = true)]
        public static extern int QuorvexSetDiDetectTime(int deviceIndex, int time);
        [DllImport(Dll, CallingConvention = Call, CharSet = Chars, ExactSpelling = true)]
        public static extern int QuorvexGetDiDetectTime(int deviceIndex, out int time);
        [DllImport(Dll, CallingConvention = Call, CharSet = Chars, ExactSpelling = true)]
        public static extern int QuorvexSetDiMailLogic(int deviceIndex, int logic);
        [DllImport(Dll, CallingConvention = Call, CharSet = Chars, ExactSpelling = true)]
        public static extern int QuorvexGetDiMailLogic(int deviceIndex, out int logic);
        [DllImport(Dll, CallingConvention = Call, CharSet = Chars, ExactSpelling = true)]
        public static extern int QuorvexSetDiMailEnable(int deviceIndex, int enable);
        [DllImport(Dll, CallingConvention = Call, CharSet = Chars, ExactSpelling = true)]
        public static extern int QuorvexGetDiMailEnable(int deviceIndex, out int enable);

        // ---- Automatic output switching
        [DllImport(Dll, CallingConvention = Call, CharSet = Chars, ExactSpelling = true)]
        public static extern int QuorvexSetAutoSwitchingActive(int deviceIndex, int active);
        [DllImport(Dll, CallingConvention = Call, CharSet = Chars, ExactSpelling = true)]
        public static extern int QuorvexGetAutoSwitchingActive(int deviceIndex, out int active);
        [DllImport(Dll, CallingConvention = Call, CharSet = Chars, ExactSpelling = true)]
        public static extern int QuorvexSetAutoSwitchingTime(int deviceIndex, int time);
        [DllImport(Dll, CallingConvention = Call, CharSet = Chars, ExactSpelling = true)]
        public static extern int QuorvexGetAutoSwitchingTime(int deviceIndex, out int time);
        [DllImport(Dll, CallingConvention = Call, CharSet = Chars, ExactSpelling = true)]
        public static extern int QuorvexSetAutoSwitchingPio(int deviceIndex, int mask);
        [DllImport(Dll, CallingConvention = Call, CharSet = Chars, ExactSpelling = true)]
        public static extern int QuorvexGetAutoSwitchingPio(int deviceIndex, out int mask);

        // ---- Pulse counting
        [DllImport(Dll, CallingConvention = Call, CharSet = Chars, ExactSpelling = true)]
        public static extern int QuorvexPulseModeOn(int deviceIndex);
        [DllImport(Dll, CallingConvention = Call, CharSet = Chars, ExactSpelling = true)]
        public static extern int QuorvexPulseModeOff(int deviceIndex);
        [DllImport(Dll, CallingConvention = Call, CharSet = Chars, ExactSpelling = true)]
        public static extern int QuorvexPulseModeGetState(int deviceIndex, out int state);
        [DllImport(Dll, CallingConvention = Call, CharSet = Chars, ExactSpelling = true)]
        public static extern int QuorvexPulseModeGetCount(int deviceIndex, out int count);
        [DllImport(Dll, CallingConvention = Call, CharSet = Chars, ExactSpelling = true)]
        public static extern int QuorvexPulseModeGetCount2(int deviceIndex, int channel,
                                                           out int count);
        [DllImport(Dll, CallingConvention = Call, CharSet = Chars, ExactSpelling = true)]
        public static extern int QuorvexPulseModeSetConfig(int deviceIndex, int channel, int edge,
                                                           int mode, int detectTime);
        [DllImport(Dll, CallingConvention = Call, CharSet = Chars, ExactSpelling = true)]
        public static extern int QuorvexPulseModeGetConfig(int deviceIndex, out int channel,
                                                           out int edge, out int mode,
                                                           out int detectTime);
        [DllImport(Dll, CallingConvention = Call, CharSet = Chars, ExactSpelling = true)]
        public static extern int QuorvexPulseModeSetConfig2(int deviceIndex, int mode,
                                                            int detectTime);
        [DllImport(Dll, CallingConvention = Call, CharSet = Chars, ExactSpelling = true)]
        public static extern int QuorvexPulseModeGetConfig2(int deviceIndex, out int mode,
                                                            out int detectTime);
        [DllImport(Dll, CallingConvention = Call, CharSet = Chars, ExactSpelling = true)]
        public static extern int QuorvexPulseModeSetConfigChannel(int deviceIndex, int channel,
                                                                  int enable, int edge);
        [DllImport(Dll, CallingConvention = Call, CharSet = Chars, ExactSpelling = true)]
        public static extern int QuorvexPulseModeGetConfigChannel(int deviceIndex, int channel,
                                                                  out int enable, out int edge);
        [DllImport(Dll, CallingConvention = Call, CharSet = Chars, ExactSpelling = true)]
        public static extern int QuorvexPulseModeSetAlart(int deviceIndex, int channel,
                                                          int alertMode, uint alertValue);
        [DllImport(Dll, CallingConvention = Call, CharSet = Chars, ExactSpelling = true)]
        public static extern int QuorvexPulseModeGetAlart(int deviceIndex, out int channel,
                                                          out int alertMode, out uint alertValue);
        [DllImport(Dll, CallingConvention = Call, CharSet = Chars, ExactSpelling = true)]
        public static extern int QuorvexPulseModeContinuesOn(int deviceIndex);
        [DllImport(Dll, CallingConvention = Call, CharSet = Chars, ExactSpelling = true)]
        public static extern int QuorvexPulseModeContinuesOff(int deviceIndex);
        [DllImport(Dll, CallingConvention = Call, CharSet = Chars, ExactSpelling = true)]
        public static extern int QuorvexPulseModeContinuesGetState(int deviceIndex, out int state);    }

    /// <summary>Texts of the library, decoded, and the English texts of the
    /// error codes (their table is QuorvexMessages.cs, generated from the one
    /// list of them, bindings/python/quorvex/error_messages.tsv).</summary>
    public static partial class QuorvexText
    {
        /// <summary>The English text of an error code: the list's text, else the
        /// system's text of a socket error (original), else "socket error N" or
        /// "unknown error N".</summary>
        public static string EnglishMessage(int code, string original = "")
        {
            string text;
            if (EnglishTexts.TryGetValue(code, out text)) return text;
            if (!string.IsNullOrEmpty(original)) return original;
            return (code >= 10000 ? "socket error " : "unknown error ") + code;
        }

        /// <summary>The message of the last error: the library's own texts
        /// (codes below 10000) are Shift_JIS, system texts are the system's.</summary>
        public static string LastErrorMessage()
        {
            int code = NativeMethods.QuorvexGetLastError();
            var buffer = new byte[NativeMethods.MessageBufferSize];
            NativeMethods.QuorvexGetLastErrorMessage(buffer);
            return Decode(buffer, code);
        }

        /// <summary>The error of the calling thread's last call
        /// (QuorvexGetThreadLastError); the process-wide last error with a
        /// library that lacks the extension.</summary>
        public static int ThreadLastError()
        {
            return HasThreadError ? NativeMethods.QuorvexGetThreadLastError()
                                  : NativeMethods.QuorvexGetLastError();
        }

        /// <summary>The message of ThreadLastError().</summary>
        public static string ThreadLastErrorMessage()
        {
            if (!HasThreadError) return LastErrorMessage();
            int code = NativeMethods.QuorvexGetThreadLastError();
            var buffer = new byte[NativeMethods.MessageBufferSize];
            NativeMethods.QuorvexGetThreadLastErrorMessage(buffer);
            return Decode(buffer, code);
        }

        private static readonly bool HasThreadError = FindThreadError();

        private static bool FindThreadError()
        {
            try
            {
                Marshal.Prelink(typeof(NativeMethods).GetMethod("QuorvexGetThreadLastError"));
                Marshal.Prelink(typeof(NativeMethods).GetMethod("QuorvexGetThreadLastErrorMessage"));
                return true;
            }
            catch (EntryPointNotFoundException)
            {
                return false;
            }
        }

        private static string Decode(byte[] buffer, int code)
        {
            int length = Array.IndexOf(buffer, (byte)0);
            if (length < 0) length = buffer.Length;
            Encoding encoding = code < 10000 ? ShiftJis() : AnsiCodePage();
            return encoding.GetString(buffer, 0, length).TrimEnd('\r', '\n');
        }

        /// <summary>The two characters that QuorvexGetFirmType's pointer shows.</summary>
        public static string FirmType(IntPtr firmType)
        {
            if (firmType == IntPtr.Zero) return "";
            var two = new[] { Marshal.ReadByte(firmType, 0), Marshal.ReadByte(firmType, 1) };
            return Encoding.ASCII.GetString(two);
        }

        // FormatMessageA's texts come in the system's ANSI code page.
        private static Encoding AnsiCodePage()
        {
            try
            {
                return Encoding.GetEncoding(CultureInfo.CurrentCulture.TextInfo.ANSICodePage);
            }
            catch (Exception e) when (e is NotSupportedException || e is ArgumentException)
            {
                return Encoding.ASCII;
            }
        }

        /// <summary>Code page 932. On .NET (Core) register the code pages first:
        /// Encoding.RegisterProvider(CodePagesEncodingProvider.Instance).</summary>
        public static Encoding ShiftJis()
        {
            try
            {
                return Encoding.GetEncoding(932);
            }
            catch (Exception e) when (e is NotSupportedException || e is ArgumentException)
            {
                return Encoding.ASCII;  // Japanese characters become '?'
            }
        }
    }

    /// <summary>A failed call, with the error number of the calling thread's
    /// last call. Message is English; Original is the library's own text as
    /// sent, decoded (Japanese for the library's codes, the system's text for
    /// socket errors).</summary>
    public class QuorvexException : Exception
    {
        public int Code { get; }
        public string Function { get; }
        /// <summary>The English text of the code alone.</summary>
        public string EnglishText { get; }
        /// <summary>The library's text, decoded.</summary>
        public string Original { get; }

        public QuorvexException(string function, int code, string original)
            : base(function + " failed with error " + code + ": "
                   + QuorvexText.EnglishMessage(code, original))
        {
            Function = function;
            Code = code;
            EnglishText = QuorvexText.EnglishMessage(code, original);
            Original = original;
        }

        /// <summary>Throws for a result of 0 (the 1/0 exports); returns the result.</summary>
        public static int Check(int result, string function)
        {
            if (result == 0) throw Last(function);
            return result;
        }

        /// <summary>Throws for a result of -1 (search, the connects); returns it.</summary>
        public static int CheckIndex(int result, string function)
        {
            if (result == -1) throw Last(function);
            return result;
        }

        private static QuorvexException Last(string function)
        {
            return new QuorvexException(function, QuorvexText.ThreadLastError(),
                                        QuorvexText.ThreadLastErrorMessage());
        }
    }
}
