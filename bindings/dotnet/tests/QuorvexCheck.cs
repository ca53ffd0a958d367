// Checks the P/Invoke declarations of Quorvex.cs; test_dotnet.py drives it.
//   QuorvexCheck signatures   one line per declaration, as reflection sees it
//   QuorvexCheck calls        resolves every entry point, calls without units
//   QuorvexCheck units        search and a few calls against simulated units
//   QuorvexCheck threads      two threads failing at once with different codes

using System;
using System.Linq;
using System.Reflection;
using System.Runtime.InteropServices;
using System.Text;
using System.Threading;
using Quorvex;

static class QuorvexCheck
{
    static int Main(string[] args)
    {
        switch (args.Length > 0 ? args[0] : "")
        {
            case "signatures": return Signatures();
            case "calls": return Calls();
            case "units": return Units();
            case "threads": return Threads();
            case "messages": return Messages();
            default:
                Console.Error.WriteLine("usage: QuorvexCheck signatures|calls|units|threads|messages");
                return 2;
        }
    }

    static MethodInfo[] Imports()
    {
        return typeof(NativeMethods).GetMethods(BindingFlags.Public | BindingFlags.Static)
            .Where(m => (m.Attributes & MethodAttributes.PinvokeImpl) != 0)
            .OrderBy(m => m.MetadataToken).ToArray();
    }

    static string Describe(ParameterInfo p)
    {
        Type t = p.ParameterType;
        string prefix = "";
        if (t.IsByRef)
        {
            prefix = p.IsOut ? "out " : "ref ";
            t = t.GetElementType();
        }
        else
        {
            if (p.IsIn) prefix += "[In] ";
            if (p.IsOut) prefix += "[Out] ";
        }
        string name = t.Name;
        var marshal = p.GetCustomAttributes(typeof(MarshalAsAttribute), false)
                       .Cast<MarshalAsAttribute>().FirstOrDefault();
        if (marshal != null) name += "(" + marshal.Value + ")";
        if (typeof(Delegate).IsAssignableFrom(t))
        {
            var fp = t.GetCustomAttributes(typeof(UnmanagedFunctionPointerAttribute), false)
                      .Cast<UnmanagedFunctionPointerAttribute>().FirstOrDefault();
            var invoke = t.GetMethod("Invoke");
            name += "<" + (fp == null ? "none" : fp.CallingConvention.ToString()) + " "
                    + invoke.ReturnType.Name + "("
                    + string.Join(";", invoke.GetParameters().Select(q => q.ParameterType.Name))
                    + ")>";
        }
        return prefix + name;
    }

    static int Signatures()
    {
        foreach (var m in Imports())
        {
            var dll = m.GetCustomAttributes(typeof(DllImportAttribute), false)
                       .Cast<DllImportAttribute>().Single();
            Console.WriteLine("{0}|{1}|{2}|{3}|{4}|{5}|{6}|{7}", m.Name, dll.Value,
                              dll.EntryPoint ?? m.Name, dll.CallingConvention, dll.ExactSpelling,
                              dll.CharSet, m.ReturnType.Name,
                              string.Join(",", m.GetParameters().Select(Describe)));
        }
        return 0;
    }

    static string Hex(byte[] bytes, int length)
    {
        return BitConverter.ToString(bytes, 0, length).Replace("-", "").ToLowerInvariant();
    }

    static string MessageHex()
    {
        var buffer = new byte[NativeMethods.MessageBufferSize];
        NativeMethods.QuorvexGetLastErrorMessage(buffer);
        int length = Array.IndexOf(buffer, (byte)0);
        return Hex(buffer, length < 0 ? buffer.Length : length);
    }

    static int Calls()
    {
        foreach (var m in Imports())
        {
            try
            {
                Marshal.Prelink(m);
            }
            catch (EntryPointNotFoundException)
            {
                Console.WriteLine("missing {0}", m.Name);
            }
        }
        Console.WriteLine("version {0}", NativeMethods.QuorvexGetDllVersion());
        int id;
        int result = NativeMethods.QuorvexGetId(0, out id);
        Console.WriteLine("getid {0} {1} {2}", result, id, NativeMethods.QuorvexGetLastError());
        Console.WriteLine("thread {0} {1}", NativeMethods.QuorvexGetThreadLastError(),
                          QuorvexText.ThreadLastErrorMessage() == QuorvexText.LastErrorMessage());
        Console.WriteLine("message {0}", MessageHex());
        IntPtr firmType;
        result = NativeMethods.QuorvexGetFirmType(0, out firmType);
        Console.WriteLine("firmtype {0} {1}", result, NativeMethods.QuorvexGetLastError());
        try
        {
            QuorvexException.Check(NativeMethods.QuorvexInPioAll(0, out id), "QuorvexInPioAll");
        }
        catch (QuorvexException e)
        {
            Console.WriteLine("exception {0} {1}", e.Function, e.Code);
            Console.WriteLine("exception message {0}", e.Message);
            Console.WriteLine("exception original {0}",
                              BitConverter.ToString(Encoding.UTF8.GetBytes(e.Original)).Replace("-", ""));
        }
        return 0;
    }

    // Each thread's exceptions must carry its own code: 3 (nothing found) on
    // one, 5 (not connected) on the other.
    static int Threads()
    {
        QuorvexException.Check(NativeMethods.QuorvexInit(), "QuorvexInit");
        int crossed = 0, thrown = 0;
        var start = new Barrier(2);
        ThreadStart fail3 = () =>
        {
            start.SignalAndWait(10000);
            for (int i = 0; i < 300; i++)
            {
                int id;
                try { QuorvexException.Check(NativeMethods.QuorvexGetId(0, out id), "QuorvexGetId"); }
                catch (QuorvexException e) { Interlocked.Increment(ref thrown); if (e.Code != 3) Interlocked.Increment(ref crossed); }
            }
        };
        ThreadStart fail5 = () =>
        {
            start.SignalAndWait(10000);
            for (int i = 0; i < 300; i++)
            {
                int bits;
                try { QuorvexException.Check(NativeMethods.QuorvexInPioAll(0, out bits), "QuorvexInPioAll"); }
                catch (QuorvexException e) { Interlocked.Increment(ref thrown); if (e.Code != 5) Interlocked.Increment(ref crossed); }
            }
        };
        var a = new Thread(fail3);
        var b = new Thread(fail5);
        a.Start();
        b.Start();
        a.Join();
        b.Join();
        Console.WriteLine("threads thrown {0} crossed {1}", thrown, crossed);
        NativeMethods.QuorvexEnd();
        return 0;
    }

    // "code|English text" for the codes 0..13 and a few socket errors.
    static int Messages()
    {
        int[] codes = { 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 10060, 10061, 10999, 42 };
        foreach (int code in codes) Console.WriteLine("{0}|{1}", code, QuorvexText.EnglishMessage(code));
        return 0;
    }

    static int Units()
    {
        QuorvexException.Check(NativeMethods.QuorvexInit(), "QuorvexInit");
        int count = QuorvexException.CheckIndex(NativeMethods.QuorvexSearch(300), "QuorvexSearch");
        Console.WriteLine("found {0}", count);
        for (int i = 0; i < count; i++)
        {
            var ip = new byte[16];
            var mac = new byte[6];
            var type2 = new byte[2];
            IntPtr type;
            int id, model, version;
            NativeMethods.QuorvexGetIpAddress(i, ip);
            NativeMethods.QuorvexGetMacAddress(i, mac);
            NativeMethods.QuorvexGetFirmType(i, out type);
            NativeMethods.QuorvexGetFirmType2(i, type2);
            NativeMethods.QuorvexGetId(i, out id);
            NativeMethods.QuorvexGetModel(i, out model);
            NativeMethods.QuorvexGetFirmVersion(i, out version);
            Console.WriteLine("unit {0} {1} {2} {3} {4} {5} {6} {7}", i,
                              Encoding.ASCII.GetString(ip, 0, Array.IndexOf(ip, (byte)0)),
                              Hex(mac, 6), QuorvexText.FirmType(type),
                              Encoding.ASCII.GetString(type2), id, model, version);
        }
        // On the first unit: outputs, inputs, the unsigned alert value and
        // the pass-through buffers.
        QuorvexException.CheckIndex(NativeMethods.QuorvexConnect(0), "QuorvexConnect");
        int bits;
        QuorvexException.Check(NativeMethods.QuorvexOutPioAll(0, 0x15), "QuorvexOutPioAll");
        QuorvexException.Check(NativeMethods.QuorvexGetOutAll(0, out bits), "QuorvexGetOutAll");
        Console.WriteLine("outputs {0}", bits);
        QuorvexException.Check(NativeMethods.QuorvexInPioAll(0, out bits), "QuorvexInPioAll");
        Console.WriteLine("inputs {0}", bits);
        QuorvexException.Check(NativeMethods.QuorvexPulseModeSetAlart(0, 2, 1, 0xFFFFFFF0u),
                               "QuorvexPulseModeSetAlart");
        int channel, mode;
        uint value;
        QuorvexException.Check(NativeMethods.QuorvexPulseModeGetAlart(0, out channel, out mode,
                                                                      out value),
                               "QuorvexPulseModeGetAlart");
        Console.WriteLine("alert {0} {1} {2}", channel, mode, value);
        int sent = NativeMethods.QuorvexSendSerialData(0, new byte[] { 0x55, 0x55 }, 2);
        var reply = new byte[2];
        int received = 0;
        for (int tries = 0; received < 2 && tries < 10; tries++)
        {
            var part = new byte[2];
            int n = NativeMethods.QuorvexReceiveSerialData(0, part, 2 - received);
            if (n <= 0) break;
            Array.Copy(part, 0, reply, received, n);
            received += n;
        }
        Console.WriteLine("serial {0} {1}", sent, Hex(reply, received));
        var hex = ":0400000001020304F2\r\n:00000001FF\r\n";
        int calls = 0;
        string last = "";
        QuorvexFirmwareProgress progress = (done, total, context) =>
        {
            calls++;
            last = done + "/" + total;
        };
        NativeMethods.QuorvexSetFirmwareProgress(progress, IntPtr.Zero);
        Console.WriteLine("hex {0}", NativeMethods.QuorvexPicFirmwareUpdateIntelHex(0, hex));
        NativeMethods.QuorvexSetFirmwareProgress(null, IntPtr.Zero);
        GC.KeepAlive(progress);
        Console.WriteLine("progress {0} {1}", calls > 0, last);
        Console.WriteLine("close {0}", NativeMethods.QuorvexClose(0));
        try
        {
            QuorvexException.CheckIndex(NativeMethods.QuorvexConnectByIpAddress("127.0.0.99"),
                                        "QuorvexConnectByIpAddress");
        }
        catch (QuorvexException e)
        {
            Console.WriteLine("exception {0} {1}", e.Function, e.Code);
        }
        NativeMethods.QuorvexEnd();
        return 0;
    }
}
