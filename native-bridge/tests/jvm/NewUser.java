import b.ZarnNative;
import java.awt.image.BufferedImage;
import java.io.File;
import javax.imageio.ImageIO;

/** Uses the library the way the runtime does: an export of records, then a report document. */
public final class NewUser {
    private NewUser() {}

    public static void main(String[] args) throws Exception {
        String dir = args[0];
        long writer = ZarnNative.ExcelWriter.init(dir + "/orders.xlsx", "Orders", new String[] {"Id", "Customer", "Total"});
        for (int batch = 0; batch < 3; batch++) {
            String[][] rows = new String[2][];
            for (int i = 0; i < 2; i++) {
                int id = batch * 2 + i + 1;
                rows[i] = new String[] {String.valueOf(id), id % 2 == 0 ? "Trần Văn An" : "Lê, Thị \"Bình\"", id + ".50"};
            }
            if (ZarnNative.ExcelWriter.write(writer, rows) != 0) throw new IllegalStateException("write refused");
        }
        ZarnNative.ExcelWriter.close(writer);

        BufferedImage chart = new BufferedImage(40, 20, BufferedImage.TYPE_INT_RGB);
        for (int x = 0; x < 40; x++) {
            for (int y = 0; y < 20; y++) chart.setRGB(x, y, (x * 6) << 16 | (y * 12) << 8 | 0x40);
        }
        ImageIO.write(chart, "png", new File(dir + "/chart.png"));
        ImageIO.write(chart, "jpeg", new File(dir + "/photo.jpg"));
        int result = ZarnNative.convertDocx("Báo cáo đơn hàng\nTổng: 6 đơn",
            new String[] {dir + "/chart.png", dir + "/photo.jpg"}, dir + "/report.docx");
        System.out.println("convertDocx " + result);
    }
}
