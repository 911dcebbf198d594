// A first Java client of a Kovra instance, the Java form of hello.c: sets a global, reads
// it back in an expression, runs M code whose output comes back through DoOutput, and
// kills the global.
//   javac -cp <folder>/kovrascj.jar -d classes Hello.java
//   java -Djava.library.path=<folder> -cp <folder>/kovrascj.jar:classes example.Hello [host [port [namespace]]]
// <folder> holds kovrascj.jar, libkovrascj.so and libkovrasc.so: the instance folder after
// scripts/run, or build/bin. Exit code 0, or 1 with the library's last error text.
package example;

import java.nio.charset.StandardCharsets;
import kovra.kovrascj;

public class Hello extends kovrascj {
  // Terminal output of KVRExecuteOutput, as it arrives.
  public void DoOutput(byte[] text) {
    System.out.print(new String(text, StandardCharsets.ISO_8859_1));
  }

  static byte[] bytes(String text) {
    return text.getBytes(StandardCharsets.ISO_8859_1);
  }

  public static void main(String[] args) {
    String host = args.length > 0 ? args[0] : "127.0.0.1";
    int port = args.length > 1 ? Integer.parseInt(args[1]) : 5000;
    String namespace = args.length > 2 ? args[2] : "USER";
    Hello k = new Hello();
    long handle = k.KVRCreateConnect(host, port, namespace);
    byte[] value = new byte[32768];
    int length = -1;
    boolean done = k.KVRConnectOpen(handle) == 1 && k.KVRWrite(handle, bytes("^Hello"), bytes("Hello")) == 1
        && (length = k.KVRRead(handle, bytes("^Hello_\", world\""), value)) >= 0;
    if (done) {
      System.out.println(new String(value, 0, length, StandardCharsets.ISO_8859_1));
      done = k.KVRExecuteOutput(handle, bytes("F i=1:1:3 W i*i,\" \"")) == 1;
      System.out.println();
      done = done && k.KVRKill(handle, bytes("^Hello")) == 1;
    }
    if (!done) System.err.println("failed: " + new String(k.KVRGetLastError(handle), StandardCharsets.ISO_8859_1));
    k.KVRConnectClose(handle);
    k.KVRDestroyConnect(handle);
    System.exit(done ? 0 : 1);
  }
}
