// The Java native bridge kovrascj under a Java program: the natives at their boundary,
// against the scripted server (the program kovra_fake_server) and against a real
// instance (its port in the file "port" of the folder given as kovra.instance). Prints
// one line per case and "N passed, M failed"; the exit code is 1 when a case failed.
//   java -Djava.library.path=<bin> -Dkovra.fake_server=<kovra_fake_server>
//        -Dkovra.instance=<folder> -cp <jars> KovraBridgeTest
import java.io.BufferedReader;
import java.io.IOException;
import java.io.InputStreamReader;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.Objects;
import kovra.kovrascj;

public class KovraBridgeTest {
  interface Body {
    void run() throws Exception;
  }

  static int passed = 0;
  static int failed = 0;

  static void run(String name, Body body) {
    try {
      body.run();
      passed++;
      System.out.println("ok " + name);
    } catch (Throwable failure) {
      failed++;
      System.out.println("FAILED " + name + ": " + failure);
      failure.printStackTrace(System.out);
    }
  }

  static void expect(Object expected, Object actual, String what) {
    if (!Objects.equals(expected, actual))
      throw new AssertionError(what + ": expected <" + expected + "> but was <" + actual + ">");
  }

  // Strings stand for bytes one to one.
  static byte[] bytes(String text) {
    return text.getBytes(StandardCharsets.ISO_8859_1);
  }

  static String text(byte[] bytes, int length) {
    return new String(bytes, 0, length, StandardCharsets.ISO_8859_1);
  }

  static String text(byte[] bytes) {
    return text(bytes, bytes.length);
  }

  static final String OK = "<OK>:\0";

  // What the up-calls of one object saw, and on which threads; no DoCallback.
  static class Recorder extends kovrascj {
    final List<String> output = new ArrayList<>();
    final List<String> chunks = new ArrayList<>();
    final List<Thread> threads = new ArrayList<>();

    public void DoOutput(byte[] piece) {
      output.add(text(piece));
      threads.add(Thread.currentThread());
    }

    public void DoGroupRead(byte[] chunk) {
      chunks.add(text(chunk));
      threads.add(Thread.currentThread());
    }
  }

  // A recorder that answers callbacks: with `answer`, or by throwing `failure`.
  static class Answering extends Recorder {
    final List<String> requests = new ArrayList<>();
    byte[] answer;
    RuntimeException failure;

    public byte[] DoCallback(byte[] request) {
      requests.add(text(request));
      if (failure != null) throw failure;
      return answer;
    }
  }

  // The scripted server as a program: one connection, the given script lines.
  static final class FakeServer implements AutoCloseable {
    final Process process;
    final BufferedReader out;
    final Path script;
    final int port;

    FakeServer(String... lines) throws Exception {
      script = Files.createTempFile("kovrascj", ".script");
      Files.writeString(script, String.join("\n", lines) + "\n");
      process = new ProcessBuilder(System.getProperty("kovra.fake_server"), script.toString())
          .redirectError(ProcessBuilder.Redirect.INHERIT).start();
      out = new BufferedReader(new InputStreamReader(process.getInputStream(), StandardCharsets.ISO_8859_1));
      final String first = out.readLine();
      if (first == null || !first.startsWith("port ")) throw new AssertionError("fake server said " + first);
      port = Integer.parseInt(first.substring(5));
    }

    // The frames received, once the client has closed its end.
    List<String> frames() throws Exception {
      final List<String> frames = new ArrayList<>();
      for (String line; (line = out.readLine()) != null;) {
        if (line.startsWith("frame ")) frames.add(unhex(line.substring(6)));
      }
      expect(0, process.waitFor(), "fake server exit code");
      return frames;
    }

    // Ends the server, when a failed case left it waiting.
    public void close() throws IOException {
      process.destroyForcibly();
      Files.deleteIfExists(script);
    }

    // The greeting and the answer to the namespace switch, then `then`.
    static String[] opened(String... then) {
      final List<String> lines = new ArrayList<>(List.of(send(OK), "frame", send(OK)));
      lines.addAll(Arrays.asList(then));
      return lines.toArray(new String[0]);
    }

    static String send(String bytes) {
      final StringBuilder hex = new StringBuilder("send ");
      for (byte b : bytes(bytes)) hex.append(String.format("%02X", b & 0xFF));
      return hex.toString();
    }

    static String unhex(String hex) {
      final byte[] bytes = new byte[hex.length() / 2];
      for (int i = 0; i < bytes.length; i++) bytes[i] = (byte) Integer.parseInt(hex.substring(2 * i, 2 * i + 2), 16);
      return text(bytes);
    }
  }

  static final String NAMESPACE_SWITCH = "x\0" + "9\0" + "zn \"USER\"";

  // A session of `k` on the scripted server, opened.
  static long openOn(kovrascj k, FakeServer server) {
    final long handle = k.KVRCreateConnect("127.0.0.1", server.port, "USER");
    expect(1, k.KVRConnectOpen(handle), "open: " + text(k.KVRGetLastError(handle)));
    return handle;
  }

  static int instancePort() throws Exception {
    return Integer.parseInt(Files.readString(Path.of(System.getProperty("kovra.instance"), "port")).trim());
  }

  // A session of `k` on the real instance, opened.
  static long openOnInstance(kovrascj k) throws Exception {
    final long handle = k.KVRCreateConnect("127.0.0.1", instancePort(), "USER");
    expect(1, k.KVRConnectOpen(handle), "open: " + text(k.KVRGetLastError(handle)));
    return handle;
  }

  static String read(kovrascj k, long handle, String expression) {
    final byte[] out = new byte[32768];
    final int length = k.KVRRead(handle, bytes(expression), out);
    if (length < 0) throw new AssertionError("read " + expression + ": " + text(k.KVRGetLastError(handle)));
    return text(out, length);
  }

  static void withoutSession() {
    final Recorder k = new Recorder();
    final long handle = k.KVRCreateConnect("127.0.0.1", 1, "USER");
    expect(true, handle != 0, "a handle");
    final byte[] out = bytes("untouched");
    expect(-1, k.KVRRead(handle, bytes("1"), out), "read without a session");
    expect("untouched", text(out), "out");
    expect("Connect does not exist.", text(k.KVRGetLastError(handle)), "last error");
    expect("", text(k.KVRGetLastError(0)), "a null handle's last error");
    expect(0, k.KVRExecute(0, bytes("S a=1")), "execute on a null handle");
    k.KVRDestroyConnect(handle);

    // Null texts are empty ones: the open fails as for an unknown host.
    final long unnamed = k.KVRCreateConnect(null, 5000, null);
    expect(true, unnamed != 0, "a handle for null texts");
    expect(0, k.KVRConnectOpen(unnamed), "open with no host");
    expect("Socket is not connected. Host \"\" is not known.", text(k.KVRGetLastError(unnamed)), "last error");
    k.KVRDestroyConnect(unnamed);
  }

  static void textAndLists() {
    final kovrascj k = new kovrascj();
    final byte[] out = bytes("untouched");
    expect(2, k.KVRText(new byte[0], out), "text of the empty value");
    expect("\"\"touched", text(out), "two double quotes written at the start");
    final byte[] wide = new byte[64];
    final int length = k.KVRText(bytes("a\r\nb"), wide);
    expect("\"a\"_$C(13,10)_\"b\"", text(wide, length), "control characters");

    final byte[] list = new byte[32768];
    final int listLength = k.KVRListSet(new byte[0], 3, bytes("x"), list);
    expect(true, listLength > 0, "a list made");
    final byte[] three = Arrays.copyOf(list, listLength);
    expect(3, k.KVRListLength(three), "two undefined elements and x");
    final byte[] element = new byte[16];
    expect(1, k.KVRListGet(three, 3, element), "element 3");
    expect("x", text(element, 1), "element 3");
    final int changedLength = k.KVRListSet(three, 1, bytes("abc\0"), list);
    final byte[] changed = Arrays.copyOf(list, changedLength);
    expect(4, k.KVRListGet(changed, 1, element), "element 1 set");
    expect("abc\0", text(element, 4), "element 1 set");
    expect(3, k.KVRListLength(changed), "still three elements");
  }

  static void refusedArgumentsAndShortOutArrays() throws Exception {
    try (FakeServer server = new FakeServer(FakeServer.opened(
             "frame", FakeServer.send("<GO ON>:3\0abc" + OK), "frame", FakeServer.send(OK)))) {
      final Recorder k = new Recorder();
      final long handle = openOn(k, server);
      final byte[] big = new byte[40000];
      final byte[] x = bytes("x");
      final byte[] out = bytes("untouched");
      expect(-1, k.KVRRead(handle, big, out), "read of a long expression");
      expect(-1, k.KVRRead(handle, x, null), "read into no array");
      expect(0, k.KVRWrite(handle, big, x), "write of a long name");
      expect(0, k.KVRWrite(handle, x, big), "write of a long value");
      expect(0, k.KVRExecute(handle, big), "execute");
      expect(0, k.KVRExecute(handle, null), "execute of null");
      expect(0, k.KVRExecuteOutput(handle, big), "execute with output");
      expect(0, k.KVRKill(handle, big), "kill");
      expect(-1, k.KVRText(big, out), "text");
      expect(0, k.KVRListLength(big), "list length");
      expect(-1, k.KVRListGet(big, 1, out), "list get");
      expect(-1, k.KVRListSet(big, 1, x, out), "list set of a long list");
      expect(-1, k.KVRListSet(new byte[0], 1, big, out), "list set of a long element");
      expect("untouched", text(out), "out");

      final byte[] one = bytes("z");
      expect(-1, k.KVRText(bytes("a"), one), "a 3-byte literal into 1 byte");
      expect("z", text(one), "the short array");
      expect(-1, k.KVRRead(handle, x, one), "a 3-byte value into 1 byte");
      expect("z", text(one), "the short array");
      expect(1, k.KVRKill(handle, x), "kill after the refusals");
      k.KVRDestroyConnect(handle);
      expect(List.of(NAMESPACE_SWITCH, "r\0" + "1\0" + "x", "k\0" + "1\0" + "x"), server.frames(),
             "only the read and the kill reached the server");
    }
  }

  static void callbackWithoutDoCallback() throws Exception {
    try (FakeServer server = new FakeServer(FakeServer.opened(
             "frame", FakeServer.send("<CALLBACK>:4\0ping"), "frame", FakeServer.send(OK)))) {
      final Recorder k = new Recorder();
      final long handle = openOn(k, server);
      expect(1, k.KVRExecute(handle, bytes("D c")), "execute");
      k.KVRDestroyConnect(handle);
      expect("c\0" + "0\0", server.frames().get(2), "the answer");
    }
  }

  static void chunks() throws Exception {
    final String reply = FakeServer.send("<GO ON>:1\0a<GO ON>:1\0b" + OK);
    // More up-calls in one native call than a native frame has local references: each
    // array must be freed after its call (-Xcheck:jni tells when not).
    final int many = 100;
    final String manyChunks = FakeServer.send("<GO ON>:1\0k".repeat(many) + OK);
    try (FakeServer server = new FakeServer(FakeServer.opened("frame", reply, "frame", reply, "frame", manyChunks))) {
      final Recorder k = new Recorder();
      final long handle = openOn(k, server);
      expect(1, k.KVRExecute(handle, bytes("D x")), "execute");
      expect(List.of("a", "b"), k.chunks, "chunks of the execute");
      k.chunks.clear();
      expect("b", read(k, handle, "x"), "the read's reply");
      expect(List.of("a"), k.chunks, "chunks of the read");
      k.chunks.clear();
      expect(1, k.KVRExecute(handle, bytes("D many")), "execute");
      expect("k".repeat(many), String.join("", k.chunks), "many chunks");
      k.KVRDestroyConnect(handle);
    }
  }

  static void terminalOutput() throws Exception {
    final String stream = "o".repeat(5000);
    try (FakeServer server = new FakeServer(FakeServer.opened("frame", FakeServer.send(stream.substring(0, 3000)),
             "pause 20", FakeServer.send(stream.substring(3000) + "\0" + OK)))) {
      final Recorder k = new Recorder();
      final long handle = openOn(k, server);
      expect(1, k.KVRExecuteOutput(handle, bytes("W x")), "execute with output");
      final List<Integer> sizes = new ArrayList<>();
      for (String piece : k.output) sizes.add(piece.length());
      expect(List.of(2048, 2048, 904), sizes, "pieces");
      expect(stream, String.join("", k.output), "the stream");
      k.KVRDestroyConnect(handle);
      expect("t\0" + "3\0" + "W x", server.frames().get(1), "the request");
    }
  }

  // DoCallback's answers: null is empty, an overlong one is sent empty and throws, and an
  // exception ends the up-calls of the call and reaches the caller.
  static void callbackAnswers() throws Exception {
    final RuntimeException thrown = new IllegalStateException("thrown by DoCallback");
    final Object[][] cases = {
        // answer, failure, frames sent after the request, exception expected
        {bytes("pong"), null, List.of("c\0" + "4\0" + "pong", "c\0" + "4\0" + "pong"), null},
        {null, null, List.of("c\0" + "0\0", "c\0" + "0\0"), null},
        {new byte[40000], null, List.of("c\0" + "0\0", "c\0" + "0\0"), IllegalArgumentException.class},
        {bytes("pong"), thrown, List.of("c\0" + "0\0", "c\0" + "0\0"), IllegalStateException.class},
    };
    for (Object[] c : cases) {
      try (FakeServer server = new FakeServer(FakeServer.opened("frame", FakeServer.send("<CALLBACK>:4\0ping"),
               "frame", FakeServer.send("<CALLBACK>:4\0ping"), "frame", FakeServer.send("<GO ON>:1\0a" + OK),
               "frame", FakeServer.send("<GO ON>:1\0z" + OK)))) {
        final Answering k = new Answering();
        k.answer = (byte[]) c[0];
        k.failure = (RuntimeException) c[1];
        final long handle = openOn(k, server);
        Throwable caught = null;
        int result = -1;
        try {
          result = k.KVRExecute(handle, bytes("D c"));
        } catch (Throwable t) {
          caught = t;
        }
        final Class<?> expected = (Class<?>) c[3];
        if (expected == null) {
          expect(null, caught, "no exception");
          expect(1, result, "execute");
          expect(List.of("ping", "ping"), k.requests, "requests");
          expect(List.of("a"), k.chunks, "chunks");
        } else {
          expect(expected, caught == null ? null : caught.getClass(), "the exception");
          if (k.failure != null) expect(true, caught == k.failure, "DoCallback's own exception");
          expect(List.of("ping"), k.requests, "no up-call after the first answer");
          expect(List.of(), k.chunks, "no chunk after the exception");
        }
        expect("z", read(k, handle, "1"), "the session goes on");
        k.KVRDestroyConnect(handle);
        final List<String> frames = server.frames();
        expect(c[2], frames.subList(2, 4), "answers");
      }
    }
  }

  static void realInstance() throws Exception {
    final Answering k = new Answering();
    final long handle = openOnInstance(k);
    final byte[] out = new byte[32768];
    expect(1, k.KVRRead(handle, bytes("1+2"), out), "read of 1+2");
    expect((byte) '3', out[0], "its byte");

    final byte[] all = new byte[256];
    for (int i = 0; i < 256; i++) all[i] = (byte) i;
    expect(1, k.KVRWrite(handle, bytes("V"), all), "write of bytes 0 to 255");
    expect(256, k.KVRRead(handle, bytes("V"), out), "read back");
    expect(true, Arrays.equals(all, Arrays.copyOf(out, 256)), "the same bytes");

    k.answer = bytes("pong");
    expect(1, k.KVRExecute(handle, bytes("S ^cb=$$CALLBACK^%KVRSRV(\"ping\")")), "execute with a callback");
    expect(List.of("ping"), k.requests, "the request");
    expect("pong", read(k, handle, "^cb"), "the answer stored");
    expect(1, k.KVRKill(handle, bytes("^cb")), "kill");
    expect(1, k.KVRConnectClose(handle), "close");
    k.KVRDestroyConnect(handle);
  }

  // A 0x00 in terminal output is dropped: the raw stream ends where the client expects
  // it, and every later answer is its own.
  static void nulInTerminalOutput() throws Exception {
    final Recorder k = new Recorder();
    final long handle = openOnInstance(k);
    expect(1, k.KVRExecuteOutput(handle, bytes("W \"abc\",$C(0),\"def\"")), "execute with output");
    expect("100", read(k, handle, "1*100"), "read of 1*100");
    expect("200", read(k, handle, "2*100"), "read of 2*100");
    expect("300", read(k, handle, "3*100"), "read of 3*100");
    expect("abcdef", String.join("", k.output), "the output");
    k.KVRDestroyConnect(handle);
  }

  // Two threads, each with its own object and handle: every DoOutput reaches the object
  // and the thread that made the call.
  static void twoThreads() throws Exception {
    final int calls = 200;
    final Recorder[] objects = {new Recorder(), new Recorder()};
    final Thread[] threads = new Thread[2];
    final String[] failures = new String[2];
    for (int t = 0; t < 2; t++) {
      final int me = t;
      threads[t] = new Thread(() -> {
        try {
          final Recorder k = objects[me];
          final long handle = openOnInstance(k);
          for (int i = 0; i < calls && failures[me] == null; i++) {
            if (k.KVRExecuteOutput(handle, bytes("W \"t" + me + ":" + i + "\"")) != 1)
              failures[me] = "call " + i + ": " + text(k.KVRGetLastError(handle));
          }
          k.KVRDestroyConnect(handle);
        } catch (Throwable failure) {
          failures[me] = failure.toString();
        }
      });
    }
    for (Thread thread : threads) thread.start();
    for (Thread thread : threads) thread.join();
    for (int t = 0; t < 2; t++) {
      expect(null, failures[t], "thread " + t);
      final StringBuilder expected = new StringBuilder();
      for (int i = 0; i < calls; i++) expected.append("t" + t + ":" + i);
      expect(expected.toString(), String.join("", objects[t].output), "the output of thread " + t);
      for (Thread seen : objects[t].threads) expect(threads[t], seen, "the thread of an up-call");
    }
  }

  public static void main(String[] args) {
    run("a handle without a session", KovraBridgeTest::withoutSession);
    run("text and lists", KovraBridgeTest::textAndLists);
    run("refused arguments and short out arrays", KovraBridgeTest::refusedArgumentsAndShortOutArrays);
    run("a callback without DoCallback", KovraBridgeTest::callbackWithoutDoCallback);
    run("reply chunks", KovraBridgeTest::chunks);
    run("terminal output", KovraBridgeTest::terminalOutput);
    run("callback answers and exceptions", KovraBridgeTest::callbackAnswers);
    run("a real instance", KovraBridgeTest::realInstance);
    run("a 0x00 in terminal output", KovraBridgeTest::nulInTerminalOutput);
    run("two threads", KovraBridgeTest::twoThreads);
    System.out.println(passed + " passed, " + failed + " failed");
    System.exit(failed == 0 ? 0 : 1);
  }
}
