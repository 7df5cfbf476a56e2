// The reference reader: the npm package xlsx, reading the first sheet densely, then column A.
// Prints one JSON line like sheet_column_bench's.
const XLSX = require("xlsx");

const path = process.argv[2];
const start = process.hrtime.bigint();
const workbook = XLSX.readFile(path, { dense: true, sheets: 0 });
const sheet = workbook.Sheets[workbook.SheetNames[0]];
const rows = sheet["!data"] || sheet;
let cells = 0;
for (let r = 0; r < rows.length; ++r) {
  const cell = rows[r] && rows[r][0];
  if (cell && cell.v !== undefined && String(cell.v).trim() !== "") ++cells;
}
const seconds = Number(process.hrtime.bigint() - start) / 1e9;
const peakMb = process.resourceUsage().maxRSS / 1024;
console.log(JSON.stringify({ cells, seconds: Number(seconds.toFixed(3)), peak_mb: Number(peakMb.toFixed(1)) }));
