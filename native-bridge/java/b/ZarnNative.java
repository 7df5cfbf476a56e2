package b;

/** The native methods the runtime calls in libzarninner. */
public final class ZarnNative {
    static {
        System.loadLibrary("zarninner");
    }

    private ZarnNative() {}

    public static native int add(int a, int b);

    public static native String getSecret();

    /** Prints a line, then calls {@code callback.onResult(String)} with a greeting. */
    public static native void runCallback(String input, Object callback);

    public static native String[] readExcel(String path);

    /** 0 when the DOCX file was written, 1 when it could not be created or written. */
    public static native int convertDocx(String text, String[] imagePaths, String outputPath);

    /** One xlsx file written row by row by a background thread of the library. */
    public static final class ExcelWriter {
        // A nested class is initialised on its own: it may be used before ZarnNative is.
        static {
            System.loadLibrary("zarninner");
        }

        private ExcelWriter() {}

        public static native long init(String filePath, String sheetName, String[] headers);

        public static native int write(long handle, String[][] rows);

        public static native void close(long handle);
    }
}
