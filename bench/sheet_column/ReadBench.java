import b.ZarnNative;
import java.nio.file.Files;
import java.nio.file.Path;

/** Reads the first column with readExcel and prints one JSON line: cells, seconds, peak memory. */
public final class ReadBench {
    private ReadBench() {}

    public static void main(String[] args) throws Exception {
        long start = System.nanoTime();
        String[] texts = ZarnNative.readExcel(args[0]);
        double seconds = (System.nanoTime() - start) / 1e9;
        long peakKb = 0;
        for (String line : Files.readAllLines(Path.of("/proc/self/status"))) {
            if (line.startsWith("VmHWM:")) peakKb = Long.parseLong(line.replaceAll("[^0-9]", ""));
        }
        System.out.printf("{\"cells\": %d, \"seconds\": %.3f, \"peak_mb\": %.1f}%n", texts.length, seconds,
                          peakKb / 1024.0);
    }
}
