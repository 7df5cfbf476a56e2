import b.ZarnNative.ExcelWriter;

/**
 * Writes ROWS rows of ten cells through ExcelWriter.write in batches of 1,000 and prints the
 * nanoseconds from init to the end of close. The cells are made before the clock starts.
 */
public final class WriterBench {
    private WriterBench() {}

    public static void main(String[] args) {
        String path = args[0];
        int rows = Integer.parseInt(args[1]);
        int batchRows = 1000;
        String[][][] batches = new String[(rows + batchRows - 1) / batchRows][][];
        for (int b = 0; b < batches.length; b++) {
            int count = Math.min(batchRows, rows - b * batchRows);
            batches[b] = new String[count][];
            for (int r = 0; r < count; r++) {
                int row = b * batchRows + r;
                String[] cells = new String[10];
                for (int c = 0; c < 10; c++) cells[c] = "r" + row + "c" + c;
                batches[b][r] = cells;
            }
        }
        String[] headers = {"h0", "h1", "h2", "h3", "h4", "h5", "h6", "h7", "h8", "h9"};
        long start = System.nanoTime();
        long handle = ExcelWriter.init(path, "Bench", headers);
        for (String[][] batch : batches) {
            if (ExcelWriter.write(handle, batch) != 0) throw new IllegalStateException("write refused");
        }
        ExcelWriter.close(handle);
        long elapsed = System.nanoTime() - start;
        System.out.println("elapsed_ns " + elapsed);
    }
}
