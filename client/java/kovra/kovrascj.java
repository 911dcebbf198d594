package kovra;

/**
 * Sessions to a Kovra server from Java, through the client library libkovrasc and its
 * native bridge libkovrascj. Handles are longs (0: none); every string is a byte array,
 * sent and received as it is. A native that fills an out array writes the result at its
 * start and returns the result's length, or -1 when the call failed, an argument is null
 * or longer than 32768 bytes, or the result does not fit (the array is then untouched).
 * The natives that return 1 or 0 return 0 for such an argument and call nothing.
 *
 * Terminal output, reply chunks and server callbacks come back, on the calling thread
 * and during the call, as calls of these methods on the object whose native made the
 * call, when its class has them (this class has none; subclasses add them):
 *
 *   void DoOutput(byte[] text)        terminal output of KVRExecuteOutput
 *   void DoGroupRead(byte[] chunk)    a chunk of a reply
 *   byte[] DoCallback(byte[] request) a server callback; the answer (null: empty, at
 *                                     most 32768 bytes, else an IllegalArgumentException)
 *
 * An exception thrown by one of them ends the up-calls of that native call (callbacks
 * are answered empty) and is thrown by the native when the library call has ended.
 * A handle is used by one thread at a time; different handles are independent.
 */
public class kovrascj {
  static {
    System.loadLibrary("kovrascj");
  }

  public native long KVRCreateConnect(String server, int port, String namespace);

  public native void KVRDestroyConnect(long handle);

  public native int KVRConnectOpen(long handle);

  public native int KVRConnectClose(long handle);

  public native byte[] KVRGetLastError(long handle);

  public native int KVRRead(long handle, byte[] expression, byte[] out);

  public native int KVRWrite(long handle, byte[] name, byte[] value);

  public native int KVRExecute(long handle, byte[] commands);

  public native int KVRExecuteOutput(long handle, byte[] commands);

  public native int KVRKill(long handle, byte[] reference);

  public native int KVRListGet(byte[] list, int position, byte[] out);

  public native int KVRListSet(byte[] list, int position, byte[] element, byte[] out);

  public native int KVRListLength(byte[] list);

  public native int KVRText(byte[] value, byte[] out);
}
