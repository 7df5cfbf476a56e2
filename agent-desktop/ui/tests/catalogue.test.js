// The two catalogues: the same keys in the agreed order, every text written for its language,
// the fixed texts as given, placeholders and button captions that agree.
import assert from 'node:assert/strict';
import { readFileSync, readdirSync } from 'node:fs';
import { join } from 'node:path';
import { test } from 'node:test';
import { catalogues } from '../src/catalogue.js';

const groups = `
desktop.brand: -
desktop.window: controls minimize minimizeLabel maximize maximizeLabel restore restoreLabel close closeLabel
desktop.title: reading preparing empty allStopped running
desktop.action: add retry recheck cancel close closeToast more moreLabel
desktop.edit: cut copy paste
desktop.language: label vi zhCN
desktop.version: label check available
desktop.notice: notReady
desktop.startup: heading checking preparing retrying progressLabel note
desktop.board: listLabel backgroundNote
desktop.phase: running.label running.hint starting.label starting.hint stopping.label stopping.hint updating.label updating.hint error.label error.hint stopped.label stopped.hint processing
desktop.row: noFilesDir openFilesDir filesDirFallback preparing enter startAndEnter addNote
desktop.menu: rename folder changeFolder start restart stop delete keepOne
desktop.nameDialog: addTitle renameTitle addDescription renameDescription nameLabel placeholder create save creating saving
desktop.confirm: deleteTitle deleteDetail deleteAction deleteTypeBefore deleteTypeAfter restartTitle restartDetail restartAction stopTitle stopDetail stopAction
desktop.update: title progressLabel noticeTitle newVersion latest patchDetail fullDetail fullInstallDetail fullInstallDetailSized fullReadyWindows fullReadyMac download install latestDetail later apply gotIt preparing retry done manualTitle manualPatchHint manualFullWindows manualFullMac manualOpen manualPick
desktop.toast: renamed created started deleted restarted stopped folderChanged folderChangedNextStart
desktop.error: generic
agent.operation: failed
agent.startup: failed alreadyRunning filesBroken dataUnreadable folderInaccessible lowMemory slow networkNotReady
agent.runtime: notInstalled unreachable
agent.version: development
agent.instance: nameRequired nameInvalid notFound lastOne limitReached symlinkDir registryBroken deleteRefused filesDirMissing filesDirUnavailable exists startFirst deleteNameMismatch pageNotReady stateFailed idInvalid portInvalid portInUse filesDirNotAbsolute filesDirNotFolder filesDirNotFound filesDirInUse filesDirInsideData filesDirNotWritable filesDirCloudDriveDenied busy
agent.network: secretRequired hostRequired portInvalid hostInvalid configFileFailed runtimeNotReady runtimeUnreachable runtimeFailed startAccountFirst
agent.update: busy noUpdate checkFailed downloadIncomplete tooLarge invalidPackage saveFailed fileInUse packFailed restartManually diskFull fullManual fullInstallFailed fullNotDownloaded fullOpenFailed fullNeedsRoot localPatchMismatch localPatchReadFailed linkFailed progress.stopping progress.downloading progress.restarting progress.installing progress.agentRestarting progress.downloaded
agent.file: folderNotFound folderOpenFailed pickerFailed readFolderFailed notFolder noPermission chooseFile readFileFailed notPreviewable openFileFailed playFailed chooseImage readImageFailed noThumbnail imageTooLarge thumbnailFailed thumbnailSendFailed missing locationDenied readLocationFailed rangeInvalid outsideRoot
agent.auth: tooManyAttempts wrongCredentials loginRequired foreignPage usernameLength usernameChars passwordLength passwordChars
agent.link: rejected browserFailed
agent.init: preparing checking ready failed creatingFirst
`;

const expectedKeys = groups
  .trim()
  .split('\n')
  .flatMap((line) => {
    const [group, parts] = line.split(': ');
    return parts === '-' ? [group] : parts.split(' ').map((part) => `${group}.${part}`);
  });

function leaves(node, prefix = '') {
  return Object.entries(node).flatMap(([name, value]) =>
    typeof value === 'string' ? [[prefix + name, value]] : leaves(value, `${prefix}${name}.`),
  );
}

const vi = new Map(leaves(catalogues.vi));
const zh = new Map(leaves(catalogues['zh-CN']));
const placeholders = (text) => [...text.matchAll(/\{(\w+)\}/g)].map((m) => m[1]).sort();

test('both catalogues hold the 234 keys in the agreed order, every leaf a written text', () => {
  assert.equal(expectedKeys.length, 234);
  assert.deepEqual(Object.keys(catalogues), ['vi', 'zh-CN']);
  for (const catalogue of [vi, zh]) {
    assert.deepEqual([...catalogue.keys()], expectedKeys);
    for (const [key, text] of catalogue) {
      assert.ok(text.trim().length > 0, `${key} is empty`);
      assert.notEqual(text, key, `${key} is left as its key`);
      assert.ok(!/\bVandrelix Runtime\b/.test(text), `${key} names the product otherwise than "Vandrelix"`);
    }
  }
});

test('the product is named in the same 36 texts of both catalogues', () => {
  const naming = (catalogue) => [...catalogue].filter(([, text]) => text.includes('Vandrelix')).map(([key]) => key);
  assert.equal(naming(vi).length, 36);
  assert.deepEqual(naming(zh), naming(vi));
});

test('no Chinese text repeats the Vietnamese one but the two language names', () => {
  const same = expectedKeys.filter((key) => vi.get(key) === zh.get(key));
  assert.deepEqual(same, ['desktop.language.vi', 'desktop.language.zhCN']);
  assert.equal(vi.get('desktop.language.vi'), 'Tiếng Việt');
  assert.equal(vi.get('desktop.language.zhCN'), '简体中文');
  // Chinese texts are Chinese: each holds Han characters (the product name alone is no text).
  for (const [key, text] of zh) {
    if (key === 'desktop.language.vi') continue;
    assert.match(text, /\p{Script=Han}/u, `${key} is not written in Chinese`);
  }
});

test('placeholders are the same in both languages and only the agreed names', () => {
  const allowed = {
    desktop: new Set(['total', 'running', 'version', 'path', 'name', 'size']),
    agent: new Set(['name', 'length']),
  };
  for (const key of expectedKeys) {
    assert.deepEqual(placeholders(zh.get(key)), placeholders(vi.get(key)), key);
    for (const name of placeholders(vi.get(key))) {
      assert.ok(allowed[key.split('.')[0]].has(name), `${key} uses {${name}}`);
    }
  }
});

test('the given Vietnamese texts stand byte for byte', () => {
  const given = {
    'desktop.brand': 'Vandrelix · Trung tâm điều khiển',
    'desktop.title.allStopped': '{total} tài khoản, tất cả đã dừng',
    'desktop.title.running': '{total} tài khoản, {running} đang chạy',
    'desktop.version.available': 'Có phiên bản mới {version}',
    'desktop.row.openFilesDir': 'Mở nơi lưu tệp: {path}',
    'desktop.row.filesDirFallback':
      'Nơi lưu tệp này tạm thời không dùng được, tệp đang được lưu vào {path}. Kết nối lại ổ đĩa rồi khởi động lại tài khoản là sẽ dùng lại được.',
    'desktop.confirm.deleteTitle': 'Xóa {name}',
    'desktop.confirm.restartTitle': 'Khởi động lại {name}',
    'desktop.confirm.stopTitle': 'Dừng {name}',
    'desktop.update.newVersion': 'Phiên bản mới {version}',
    'desktop.update.fullInstallDetailSized':
      'Phiên bản này cần cài gói cài đặt mới (khoảng {size}). Gói sẽ được tải trong nền, trong lúc tải các tài khoản vẫn chạy bình thường; tải xong, nhấn “Cài đặt ngay” sẽ dừng tất cả tài khoản, đóng chương trình này và mở trình cài đặt.',
    'desktop.update.done': 'Đã cập nhật lên {version}',
    'desktop.toast.created': 'Đã tạo {name}',
    'desktop.toast.started': 'Đã khởi động {name}',
    'desktop.toast.deleted': 'Đã xóa {name}',
    'desktop.toast.restarted': 'Đã khởi động lại {name}',
    'desktop.toast.stopped': 'Đã dừng {name}',
    'agent.instance.notFound': 'Không tìm thấy tài khoản “{name}”.',
    'agent.instance.filesDirInUse': 'Nơi lưu tệp này đã được tài khoản “{name}” sử dụng.',
    'agent.file.rangeInvalid': 'Không đọc được phạm vi tệp được yêu cầu, kích thước tệp là {length} byte.',
    'desktop.error.generic':
      'Vandrelix chưa hoàn tất thao tác, vui lòng thử lại sau. Nếu vẫn không dùng được, hãy liên hệ bộ phận hỗ trợ.',
    'agent.operation.failed': 'Vandrelix chưa hoàn tất thao tác, vui lòng thử lại sau.',
    'agent.update.busy': 'Đang cập nhật, vui lòng đợi.',
    'agent.instance.lastOne':
      'Cần giữ lại ít nhất một tài khoản. Hãy thêm tài khoản mới trước, rồi mới xóa tài khoản hiện tại.',
    'agent.startup.alreadyRunning':
      'Tạm thời không thể khởi động Vandrelix, có thể đã có một Vandrelix khác đang chạy. Hãy đóng Vandrelix bị mở trùng rồi thử lại.',
    'desktop.nameDialog.placeholder': 'Ví dụ: Tài khoản công việc',
    'desktop.phase.stopped.hint': 'Cần khởi động mới đăng nhập, gửi nhận tin nhắn và chạy tác vụ được.',
    'desktop.update.manualPatchHint': [
      'Nếu tải tại đây không thành công, bạn có thể tải gói cập nhật bằng trình duyệt:',
      '1. Nhấn “Tải bằng trình duyệt” và đợi trình duyệt tải xong;',
      '2. Quay lại đây, nhấn “Chọn gói cập nhật đã tải” và chọn tệp vừa tải (tên tệp có đuôi .wpatch);',
      '3. Các tài khoản đang chạy sẽ tự khởi động lại một lần, thông tin đăng nhập và tệp đều được giữ lại.',
    ].join('\n'),
  };
  for (const [key, text] of Object.entries(given)) assert.equal(vi.get(key), text, key);
});

test('the manual-download texts are a lead line and three numbered steps', () => {
  for (const catalogue of [vi, zh]) {
    for (const key of ['desktop.update.manualPatchHint', 'desktop.update.manualFullWindows', 'desktop.update.manualFullMac']) {
      const lines = catalogue.get(key).split('\n');
      assert.equal(lines.length, 4, key);
      assert.ok(!/^\d/.test(lines[0]), key);
      lines.slice(1).forEach((line, i) => assert.ok(line.startsWith(`${i + 1}. `), `${key} line ${i + 2}`));
    }
  }
});

test('a caption in quotation marks is the text of its button', () => {
  for (const catalogue of [vi, zh]) {
    const texts = new Set(catalogue.values());
    for (const [key, text] of catalogue) {
      for (const [, quoted] of text.matchAll(/“([^”]*)”/g)) {
        if (/^\{\w+\}$/.test(quoted)) continue;  // a name the program fills in
        assert.ok(texts.has(quoted), `${key} quotes “${quoted}”, which no button reads`);
      }
    }
    const install = catalogue.get('desktop.update.install');
    for (const key of ['desktop.update.fullInstallDetail', 'desktop.update.fullInstallDetailSized', 'desktop.update.fullReadyWindows']) {
      assert.ok(catalogue.get(key).includes(`“${install}”`), key);
    }
    const hint = catalogue.get('desktop.update.manualPatchHint');
    assert.ok(hint.includes(`“${catalogue.get('desktop.update.manualOpen')}”`));
    assert.ok(hint.includes(`“${catalogue.get('desktop.update.manualPick')}”`));
  }
});

test('every key the page and the script name is in the catalogue', () => {
  const src = new URL('../src/', import.meta.url).pathname;
  const used = new Set();
  for (const file of readdirSync(src)) {
    if (file === 'catalogue.js') continue;
    const text = readFileSync(join(src, file), 'utf8');
    for (const [, key] of text.matchAll(/["'`]((?:desktop|agent)\.[A-Za-z.]+[A-Za-z])["'`]/g)) used.add(key);
  }
  assert.ok(used.size > 40, `only ${used.size} keys found`);
  for (const key of used) assert.ok(vi.has(key), `${key} is used but has no text`);
});
