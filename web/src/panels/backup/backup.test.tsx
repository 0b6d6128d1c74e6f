import { act, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, describe, expect, test, vi } from "vitest";
import { createFakeHost, type FakeHost } from "../../test/fakeHost";
import { createControllerStore } from "../../store/controllerStore";
import { deferred, scriptedApi, settle, type Handler } from "../../test/scriptedApi";
import { backupFileName, exportWarning, MISMATCH, TOO_SHORT, USERNAME_STAYS } from "./backup";
import { sendFileInPieces } from "../../api/files";
import { BackupPanel } from "./BackupPanel";
import { recoveryRunning, setRecoveryRunning } from "./recoveryActivity";

afterEach(() => {
  vi.useRealTimers();
  setRecoveryRunning(false);
});

describe("backup rules", () => {
  test("the file name carries the UTC date, even just after local midnight east of UTC", () => {
    // 00:30 in Tokyo is still the previous day in UTC.
    expect(backupFileName(new Date("2026-03-01T00:30:00+09:00"))).toBe("velsora-backup-2026-02-28-153000.velsbak");
    // A second backup of the same day has a name of its own.
    expect(backupFileName(new Date("2026-02-28T15:30:01Z"))).toBe("velsora-backup-2026-02-28-153001.velsbak");
  });

  test.each([
    ["", "", null],
    ["12345678", "", TOO_SHORT],
    ["12345678", "x", TOO_SHORT],
    ["123456789", "", null],
    ["123456789", "12345678", MISMATCH],
    ["123456789", "123456789", null],
    // eight characters of one code unit each would be too short; these count two units apiece
    ["😀😀😀😀😀", "", null],
  ])("passphrase %j with repetition %j warns %j", (passphrase, repeat, warning) => {
    expect(exportWarning(passphrase, repeat)).toBe(warning);
  });
});

const PASS = "correct horse";

function mount(options: { inShell?: boolean; controller?: boolean; handlers?: Record<string, Handler> } = {}) {
  const host: FakeHost = createFakeHost({
    inShell: options.inShell ?? true,
    answers: { save_backup: { value: "/home/me/Downloads/velsora-backup.velsbak" }, backup_upload: { value: null } },
  });
  const s = scriptedApi({ backup_export: () => ({ data_b64: "QkFDS1VQ" }), ...options.handlers });
  const store = createControllerStore(s.api);
  const reload = vi.fn();
  render(
    <BackupPanel
      controller={options.controller === false ? null : store}
      mobile={false}
      onClose={() => {}}
      host={host}
      reload={reload}
      now={() => new Date("2026-03-01T00:30:00+09:00")}
    />,
  );
  return { host, s, reload };
}
const field = (name: string) => screen.getByLabelText<HTMLInputElement>(name);
const type = (name: string, value: string) => fireEvent.change(field(name), { target: { value } });
const button = (name: string) => screen.getByRole<HTMLButtonElement>("button", { name });
function pickBackup(name = "old.velsbak") {
  fireEvent.change(field("Backup file to restore"), { target: { files: [new File(["BACKUP"], name)] } });
}
function fillExport() {
  type("Backup passphrase", PASS);
  type("Repeat backup passphrase", PASS);
}

describe("Backup panel", () => {
  test.each([
    ["web mode", { inShell: false }],
    ["no controller", { controller: false }],
  ])("%s: desktop app required and every control off", (_, options) => {
    mount(options);
    expect(screen.getByText("Desktop app required")).toBeTruthy();
    for (const el of [...screen.getAllByRole("button"), ...document.querySelectorAll("input")]) {
      if (!["Close", "✕"].includes(el.textContent ?? "")) expect((el as HTMLInputElement).disabled).toBe(true);
    }
  });

  test("an export has the shell write the file under the dated name, shows the path and forgets the passphrase", async () => {
    const { host, s } = mount();
    expect(screen.getByText("Backup & restore available")).toBeTruthy();
    type("Backup passphrase", "12345678");
    expect(screen.getByText(TOO_SHORT)).toBeTruthy();
    expect(button("Export encrypted backup").disabled).toBe(true);
    fillExport();
    fireEvent.click(button("Export encrypted backup"));
    await screen.findByText("Saved: /home/me/Downloads/velsora-backup.velsbak");
    // The backup never comes to the page: the shell seals it into the file as it writes.
    expect(s.commands("backup_export")).toEqual([]);
    expect(host.callsOf("save_file")).toEqual([]);
    expect(host.callsOf("save_backup")).toEqual([{ name: "velsora-backup-2026-02-28-153000.velsbak", passphrase: PASS }]);
    expect(field("Backup passphrase").value).toBe("");
    expect(field("Repeat backup passphrase").value).toBe("");
    // Its folder is a press away, through the shell with the path it answered.
    host.answer("open_saved_folder", { value: null });
    fireEvent.click(button("Show in folder"));
    await waitFor(() => expect(host.callsOf("open_saved_folder")).toEqual([{ path: "/home/me/Downloads/velsora-backup.velsbak" }]));
    host.answer("open_saved_folder", { fail: "the saved file is no longer there" });
    fireEvent.click(button("Show in folder"));
    await screen.findByText("the saved file is no longer there");
    expect(screen.queryByRole("button", { name: "Show in folder" })).toBeNull();
  });

  test.each([
    ["the core refuses", "backup passphrase must be at least 9 characters"],
    ["the save fails", "no Downloads folder: not set"],
  ])("when %s the text is the result and the fields keep the passphrase", async (_, text) => {
    const { host } = mount();
    host.answer("save_backup", { fail: text });
    fillExport();
    fireEvent.click(button("Export encrypted backup"));
    await screen.findByText(text);
    expect(field("Backup passphrase").value).toBe(PASS);
    expect(button("Export encrypted backup").disabled).toBe(false);
  });

  test("while an export runs the other sections' buttons are off too", async () => {
    const reply = deferred<unknown>();
    const { host } = mount();
    host.answer("save_backup", () => reply.promise);
    pickBackup();
    type("Passphrase of the backup being restored", "p");
    type("Type DELETE to confirm erasing this device", "DELETE");
    expect(button("Restore backup").disabled).toBe(false);
    fillExport();
    fireEvent.click(button("Export encrypted backup"));
    expect(button("Exporting…").disabled).toBe(true);
    expect(button("Restore backup").disabled).toBe(true);
    expect(button("Delete my data").disabled).toBe(true);
    expect(recoveryRunning()).toBe(true);
    await act(async () => reply.resolve("/home/me/Downloads/velsora-backup.velsbak"));
    await waitFor(() => expect(button("Restore backup").disabled).toBe(false));
    expect(recoveryRunning()).toBe(false);
  });

  test("a restore sends the file and passphrase, says so, and reloads 900 ms later without re-enabling", async () => {
    const { host, reload } = mount();
    expect(button("Restore backup").disabled).toBe(true);
    pickBackup();
    type("Passphrase of the backup being restored", "old secret");
    vi.useFakeTimers({ toFake: ["setTimeout"] });
    fireEvent.click(button("Restore backup"));
    // Fake timers would let a waiting helper run the clock on; the file read needs only promises.
    for (let i = 0; i < 50 && !screen.queryByText("Backup restored — reloading…"); i++) await act(() => settle());
    expect(screen.getByText("Backup restored — reloading…")).toBeTruthy();
    expect(host.callsOf("backup_upload")).toEqual([{ at: 0, dataB64: btoa("BACKUP") }]);
    expect(host.callsOf("restore_uploaded_backup")).toEqual([{ passphrase: "old secret" }]);
    expect(host.callsOf("restore_backup")).toEqual([]);
    expect(button("Restoring…").disabled).toBe(true);
    act(() => {
      vi.advanceTimersByTime(899);
    });
    expect(reload).not.toHaveBeenCalled();
    act(() => {
      vi.advanceTimersByTime(1);
    });
    expect(reload).toHaveBeenCalledTimes(1);
  });

  test("a refused restore shows the shell's text and frees the buttons; a new pick clears it", async () => {
    const { host, reload } = mount();
    host.answer("restore_uploaded_backup", { fail: "backup file is damaged or the passphrase is wrong" });
    pickBackup();
    type("Passphrase of the backup being restored", "wrong");
    fireEvent.click(button("Restore backup"));
    await screen.findByText("backup file is damaged or the passphrase is wrong");
    expect(button("Restore backup").disabled).toBe(false);
    expect(reload).not.toHaveBeenCalled();
    pickBackup("other.velsbak");
    expect(screen.queryByText("backup file is damaged or the passphrase is wrong")).toBeNull();
  });

  test("the erase says that a claimed username stays with the erased account", () => {
    mount();
    expect(screen.getByText(USERNAME_STAYS)).toBeTruthy();
  });

  test.each(["delete", " DELETE", "DELETE ", ""])("the confirmation %j keeps erasing off", (text) => {
    mount();
    type("Type DELETE to confirm erasing this device", text);
    expect(button("Delete my data").disabled).toBe(true);
  });

  test.each([
    [false, "local"],
    [true, "everyone"],
  ])("an erase with contacts %s asks the shell for scope %s and waits for the restart", async (everyone, scope) => {
    const { host } = mount();
    host.answer("delete_account", { never: true });
    if (everyone) fireEvent.click(screen.getByRole("checkbox"));
    type("Type DELETE to confirm erasing this device", "DELETE");
    fireEvent.click(button("Delete my data"));
    expect(host.callsOf("delete_account")).toEqual([{ scope }]);
    expect(button("Erasing…").disabled).toBe(true);
    expect(button("Export encrypted backup").disabled).toBe(true);
  });

  test("a refused erase shows the shell's text; typing again clears it", async () => {
    const { host } = mount();
    host.answer("delete_account", { fail: "could not remove the device key" });
    type("Type DELETE to confirm erasing this device", "DELETE");
    fireEvent.click(button("Delete my data"));
    await screen.findByText("could not remove the device key");
    expect(button("Delete my data").disabled).toBe(false);
    type("Type DELETE to confirm erasing this device", "DELET");
    expect(screen.queryByText("could not remove the device key")).toBeNull();
  });

  test("an unreadable file is named in the result", async () => {
    const { host } = mount();
    const file = new File(["x"], "broken.velsbak");
    vi.spyOn(FileReader.prototype, "readAsDataURL").mockImplementation(function (this: FileReader) {
      setTimeout(() => {
        this.onerror?.(new ProgressEvent("error") as ProgressEvent<FileReader>);
      });
    });
    fireEvent.change(field("Backup file to restore"), { target: { files: [file] } });
    type("Passphrase of the backup being restored", "p");
    fireEvent.click(button("Restore backup"));
    await screen.findByText('could not read "broken.velsbak"');
    expect(host.callsOf("backup_upload")).toEqual([]);
    expect(host.callsOf("restore_uploaded_backup")).toEqual([]);
  });
});

describe("a file handed over in pieces", () => {
  test.each([
    ["longer than a piece", "BACKUPFILE", [[0, "BACK"], [4, "UPFI"], [8, "LE"]]],
    ["exactly a piece", "BACK", [[0, "BACK"]]],
    ["empty", "", [[0, ""]]],
  ])("%s: each piece once, in order, at its offset", async (_, content, pieces) => {
    const sent: [number, string][] = [];
    await sendFileInPieces(new File([content], "b.velsbak"), async (at, dataB64) => {
      sent.push([at, atob(dataB64)]);
    }, 4);
    expect(sent).toEqual(pieces);
  });

  test("a refused piece ends it there", async () => {
    const sent: number[] = [];
    const send = async (at: number) => {
      sent.push(at);
      if (at === 4) throw new Error("could not read the backup file (No space left on device)");
    };
    await expect(sendFileInPieces(new File(["BACKUPFILE"], "b.velsbak"), send, 4)).rejects.toThrow("No space left");
    expect(sent).toEqual([0, 4]);
  });
});
