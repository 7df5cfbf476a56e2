import b.ZarnNative;
import b.ZarnNative.ExcelWriter;
import java.io.FileOutputStream;
import java.io.PrintStream;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.Collections;
import java.util.IdentityHashMap;
import java.util.List;
import java.util.Set;

/**
 * Runs one group of calls into the library in this JVM and prints what each call gave, one case
 * between "begin NAME" and "end NAME OUTCOME". Texts are printed with \\u escapes, so the output
 * does not depend on the locale's charset.
 */
public final class Probe {
    private static PrintStream out = System.out;

    private Probe() {}

    static String escape(String s) {
        if (s == null) return "<null>";
        StringBuilder b = new StringBuilder();
        for (char c : s.toCharArray()) {
            if (c >= 0x20 && c < 0x7f && c != '\\') b.append(c);
            else b.append(String.format("\\u%04x", (int) c));
        }
        return b.toString();
    }

    interface Call {
        Object run() throws Exception;
    }

    static void run(String name, Call call) {
        out.println("begin " + name);
        out.flush();
        String outcome;
        try {
            Object result = call.run();
            outcome = "ret " + (result instanceof String ? escape((String) result) : String.valueOf(result));
        } catch (Throwable t) {
            outcome = "throw " + t.getClass().getName() + " " + escape(t.getMessage());
        }
        out.println("end " + name + " " + outcome);
        out.flush();
    }

    public static class Callback {
        public void onResult(String greeting) {
            out.println("onResult " + escape(greeting));
            out.flush();
        }
    }

    public static class Inheriting extends Callback {}

    public static class Throwing {
        public void onResult(String greeting) {
            throw new IllegalStateException("from onResult");
        }
    }

    static void small() {
        run("add-max", () -> ZarnNative.add(Integer.MAX_VALUE, 1));
        run("add-minus", () -> ZarnNative.add(-1, -1));
        run("add-min", () -> ZarnNative.add(Integer.MIN_VALUE, -1));
        run("secret", () -> {
            String a = ZarnNative.getSecret();
            String c = ZarnNative.getSecret();
            return a + " " + a.length() + " distinct=" + (a != c) + " equal=" + a.equals(c);
        });
        String[][] inputs = {
            {"ana", "Ana"}, {"empty", ""}, {"emoji", "x\uD83D\uDE00y"}, {"lone", "x\uD800y"},
            {"mixed", "\uD83D\uDE00\uDC00\uD800\u0000"}, {"nul", "a\u0000b"}, {"cjk", "山水"},
        };
        for (String[] input : inputs) {
            run("callback-" + input[0], () -> {
                ZarnNative.runCallback(input[1], new Callback());
                return "done";
            });
        }
        run("null-input", () -> {
            ZarnNative.runCallback(null, new Callback());
            return "done";
        });
        run("null-callback", () -> {
            ZarnNative.runCallback("Bo", null);
            return "done";
        });
        run("no-onresult", () -> {
            ZarnNative.runCallback("Cy", new Object());
            return "done";
        });
        run("throwing", () -> {
            ZarnNative.runCallback("Di", new Throwing());
            return "done";
        });
        run("inherited", () -> {
            ZarnNative.runCallback("Ed", new Inheriting());
            return "done";
        });
        run("null-path", () -> ZarnNative.readExcel(null));
        run("read-unknown", () -> Arrays.toString(ZarnNative.readExcel("/nonexistent/book.xlsx")));
        run("docx-null-text", () -> ZarnNative.convertDocx(null, new String[0], "/tmp/never.docx"));
        run("init-null-headers", () -> ExcelWriter.init("/tmp/never.xlsx", "S", null));
    }

    static String[] row(String... cells) {
        return cells;
    }

    static void excel(String dir) {
        run("zero-null", () -> ExcelWriter.write(0, null));
        run("zero-close", () -> {
            ExcelWriter.close(0);
            return "done";
        });
        run("made-up", () -> ExcelWriter.write(0x7654321L, new String[][] {row("x")}));
        run("made-up-close", () -> {
            ExcelWriter.close(0x7654321L);
            return "done";
        });

        long basic = ExcelWriter.init(dir + "/basic.xlsx", "Data", new String[] {"A", null, "C", ""});
        run("basic-null-rows", () -> ExcelWriter.write(basic, null));
        run("basic-1", () -> ExcelWriter.write(basic, new String[][] {row(), row("r2")}));
        run("basic-2", () -> ExcelWriter.write(basic, new String[][] {null, row("a", null, "c")}));
        run("basic-3", () -> ExcelWriter.write(basic, new String[][] {row("b1"), row("b2")}));
        run("basic-4", () -> ExcelWriter.write(basic, new String[][] {row("b3"), row("b4")}));
        run("basic-5", () -> ExcelWriter.write(basic, new String[0][]));
        String longText = "L".repeat(32768);
        run("basic-6", () -> ExcelWriter.write(basic, new String[][] {row("k", longText, "after", "\u5c71\uD83D\uDE00")}));
        run("basic-null-cell-array", () -> ExcelWriter.write(basic, new String[][] {row("z"), row((String) null)}));
        run("basic-close", () -> {
            ExcelWriter.close(basic);
            return "done";
        });
        run("basic-stale-write", () -> ExcelWriter.write(basic, new String[][] {row("late")}));
        run("basic-stale-close", () -> {
            ExcelWriter.close(basic);
            return "done";
        });

        String[] names = {
            "N".repeat(31), "N".repeat(32), "it's", "'lead", "trail'", "a[b", "c:d", "", "\u5c71".repeat(31),
            "\u5c71".repeat(32),
        };
        for (int i = 0; i < names.length; i++) {
            String name = names[i];
            String path = dir + "/name-" + i + ".xlsx";
            run("name-" + i, () -> {
                long h = ExcelWriter.init(path, name, new String[] {"H"});
                int written = ExcelWriter.write(h, new String[][] {row("v")});
                ExcelWriter.close(h);
                return (h != 0) + " " + written;
            });
        }

        run("header-too-long", () -> {
            long h = ExcelWriter.init(dir + "/long-header.xlsx", "S", new String[] {"ok", longText});
            int written = ExcelWriter.write(h, new String[][] {row("v")});
            ExcelWriter.close(h);
            return written;
        });
        run("too-many-headers", () -> {
            String[] headers = new String[16385];
            for (int i = 0; i < headers.length; i++) headers[i] = "h" + i;
            long h = ExcelWriter.init(dir + "/many-headers.xlsx", "S", headers);
            ExcelWriter.close(h);
            return "done";
        });
        run("wide", () -> {
            String[] wide = new String[16385];
            String[] wider = new String[20000];
            for (int i = 0; i < wide.length; i++) wide[i] = "c" + i;
            for (int i = 0; i < wider.length; i++) wider[i] = "d" + i;
            long h = ExcelWriter.init(dir + "/wide.xlsx", "Wide", new String[0]);
            int written = ExcelWriter.write(h, new String[][] {wide, wider});
            ExcelWriter.close(h);
            return written;
        });
        run("missing-folder", () -> {
            long h = ExcelWriter.init(dir + "/missing/book.xlsx", "S", new String[] {"H"});
            int written = ExcelWriter.write(h, new String[][] {row("v")});
            System.err.println("probe: closing missing-folder");
            ExcelWriter.close(h);
            System.err.println("probe: closed missing-folder");
            return written;
        });
        run("full-device", () -> {
            long h = ExcelWriter.init("/dev/full", "S", new String[] {"H"});
            int written = ExcelWriter.write(h, new String[][] {row("v")});
            System.err.println("probe: closing full-device");
            ExcelWriter.close(h);
            System.err.println("probe: closed full-device");
            return written;
        });
        run("nul", () -> {
            long h = ExcelWriter.init(dir + "/nul.xlsx", "S", new String[] {"h\u0000x"});
            int written = ExcelWriter.write(h, new String[][] {row("nul\u0000x", "\u0000", "\u0001")});
            ExcelWriter.close(h);
            return written;
        });
        run("blank", () -> {
            long h = ExcelWriter.init(dir + "/blank.xlsx", "Blank", new String[0]);
            ExcelWriter.close(h);
            return "done";
        });
    }

    /** Eight threads write batches of three rows to one writer at once. */
    static void excelThreads(String dir) throws InterruptedException {
        long h = ExcelWriter.init(dir + "/threads.xlsx", "T", new String[] {"thread", "batch", "row"});
        List<Thread> threads = new ArrayList<>();
        for (int t = 0; t < 8; t++) {
            final int thread = t;
            threads.add(new Thread(() -> {
                for (int batch = 0; batch < 40; batch++) {
                    String[][] rows = new String[3][];
                    for (int r = 0; r < 3; r++) rows[r] = row("t" + thread, "b" + batch, "r" + r);
                    if (ExcelWriter.write(h, rows) != 0) throw new IllegalStateException("write refused");
                }
            }));
        }
        for (Thread thread : threads) thread.start();
        for (Thread thread : threads) thread.join();
        ExcelWriter.close(h);
        out.println("threads done");
    }

    static void docx(String dir) {
        // First in this JVM, so the picture numbers start at 1.
        run("numbers-1", () -> ZarnNative.convertDocx("", new String[] {dir + "/a.png", dir + "/b.png"}, dir + "/numbers-1.docx"));
        run("numbers-2", () -> ZarnNative.convertDocx("", new String[] {dir + "/b.png", dir + "/a.png"}, dir + "/numbers-2.docx"));
        run("order", () -> ZarnNative.convertDocx("after the pictures",
            new String[] {dir + "/a.png", null, dir + "/missing.png", dir, dir + "/b.png"}, dir + "/order.docx"));
        run("twice", () -> ZarnNative.convertDocx("", new String[] {dir + "/a.png", dir + "/a.png"}, dir + "/twice.docx"));
        String[][] texts = {
            {"crlf", "one\r\ntwo\r\n"}, {"spaces", "  two  spaces  "}, {"entities", "a & b < c > d \" e ' f"},
            {"control", "a\u0001b\u0000c\u000bd\te\ufffef\uffffg\u001fh\rk"}, {"feeds", "\n\n"}, {"empty", ""},
            {"unicode", "\u5c71\uD83D\uDE00\u00e9"},
        };
        for (String[] text : texts) {
            run("text-" + text[0], () -> ZarnNative.convertDocx(text[1], new String[0], dir + "/text-" + text[0] + ".docx"));
        }
        run("not-image", () -> ZarnNative.convertDocx("x", new String[] {dir + "/a.png", dir + "/not-image.txt"}, dir + "/kept.docx"));
        run("empty-image", () -> ZarnNative.convertDocx("x", new String[] {dir + "/empty.png"}, dir + "/kept.docx"));
        for (String declared : new String[] {"declared-png", "declared-png16", "declared-jpeg"}) {
            String picture = dir + "/" + declared + (declared.endsWith("jpeg") ? ".jpg" : ".png");
            run(declared, () -> ZarnNative.convertDocx("x", new String[] {picture}, dir + "/" + declared + ".docx"));
        }
        run("missing-folder", () -> ZarnNative.convertDocx("x", new String[] {dir + "/a.png"}, dir + "/missing/out.docx"));
        run("output-is-folder", () -> ZarnNative.convertDocx("x", new String[0], dir));
        run("null-paths", () -> ZarnNative.convertDocx("x", null, dir + "/never.docx"));
        run("null-output", () -> ZarnNative.convertDocx("x", new String[0], null));
    }

    /** Reads each file with readExcel; a list comes back as its texts joined by line feeds. */
    static void read(String[] paths) {
        for (int i = 0; i < paths.length; i++) {
            String path = paths[i];
            run("read-" + i, () -> {
                String[] texts = ZarnNative.readExcel(path);
                return texts.length + ":" + String.join("\n", texts);
            });
        }
    }

    /**
     * Reads each file with readExcel and says what the answer holds: its rows, how many distinct
     * String objects they name, and their characters.
     */
    static void readShape(String[] paths) {
        for (int i = 0; i < paths.length; i++) {
            String path = paths[i];
            run("shape-" + i, () -> {
                String[] texts = ZarnNative.readExcel(path);
                Set<String> distinct = Collections.newSetFromMap(new IdentityHashMap<>());
                long chars = 0;
                for (String text : texts) {
                    distinct.add(text);
                    chars += text.length();
                }
                return texts.length + " rows, " + distinct.size() + " strings, " + chars + " characters";
            });
        }
    }

    public static void main(String[] args) throws Exception {
        switch (args[0]) {
            case "small" -> small();
            case "full" -> {
                // Standard output is the always-full device; results go to a file instead.
                out = new PrintStream(new FileOutputStream(args[1]), true, "UTF-8");
                run("full", () -> {
                    ZarnNative.runCallback("Ana", new Callback());
                    return "done";
                });
            }
            case "excel" -> excel(args[1]);
            case "excel-threads" -> excelThreads(args[1]);
            case "docx" -> docx(args[1]);
            case "read" -> read(Arrays.copyOfRange(args, 1, args.length));
            case "read-shape" -> readShape(Arrays.copyOfRange(args, 1, args.length));
            default -> throw new IllegalArgumentException(args[0]);
        }
        out.flush();
    }
}
