import { afterEach, describe, expect, test, vi } from "vitest";
import { createFakeHost } from "../test/fakeHost";
import { downloadInBrowser, readFileAsBase64, saveFileToDisk } from "./files";

afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

describe("readFileAsBase64", () => {
  test("answers the base64 part of the data URL", async () => {
    const file = new File([new Uint8Array([0, 1, 2, 250])], "b.bin", { type: "application/x-thing" });
    expect(await readFileAsBase64(file)).toBe("AAEC+g==");
  });

  test("a result without a comma fails with the file's name", async () => {
    class NoCommaReader {
      result: string | null = null;
      onload: (() => void) | null = null;
      onerror: (() => void) | null = null;
      onabort: (() => void) | null = null;
      readAsDataURL() {
        this.result = "data:broken";
        queueMicrotask(() => this.onload?.());
      }
    }
    vi.stubGlobal("FileReader", NoCommaReader);
    await expect(readFileAsBase64(new File(["x"], "notes.txt"))).rejects.toThrow('could not read "notes.txt"');
  });
});

describe("saveFileToDisk", () => {
  test("outside the shell it refuses at once", async () => {
    const host = createFakeHost({ inShell: false });
    await expect(saveFileToDisk("a.txt", "aGk=", host)).rejects.toThrow("saving to disk needs the desktop app");
    expect(host.calls).toHaveLength(0);
  });

  test("inside it calls save_file and answers the path; a shell failure arrives unchanged", async () => {
    const host = createFakeHost({ answers: { save_file: { value: "/home/u/Downloads/a.txt" } } });
    expect(await saveFileToDisk("a.txt", "aGk=", host)).toBe("/home/u/Downloads/a.txt");
    expect(host.callsOf("save_file")).toEqual([{ name: "a.txt", dataB64: "aGk=" }]);
    host.answer("save_file", { fail: "no download folder" });
    await expect(saveFileToDisk("a.txt", "aGk=", host)).rejects.toThrow("no download folder");
  });
});

describe("downloadInBrowser", () => {
  test.each([
    ["", "application/octet-stream"],
    ["image/png", "image/png"],
  ])("mime %j gives a %s blob whose URL lives 5,000 ms", async (mime, type) => {
    vi.useFakeTimers();
    const blobs: Blob[] = [];
    const revoked: string[] = [];
    const clicked: Array<{ href: string; download: string; attached: boolean }> = [];
    vi.spyOn(URL, "createObjectURL").mockImplementation((b) => {
      blobs.push(b as Blob);
      return "blob:test/1";
    });
    vi.spyOn(URL, "revokeObjectURL").mockImplementation((u) => void revoked.push(u));
    vi.spyOn(HTMLAnchorElement.prototype, "click").mockImplementation(function (this: HTMLAnchorElement) {
      clicked.push({ href: this.href, download: this.download, attached: document.body.contains(this) });
    });

    downloadInBrowser("pic.png", mime, "aGk=");

    expect(blobs[0]?.type).toBe(type);
    expect(new Uint8Array(await blobs[0]!.arrayBuffer())).toEqual(new Uint8Array([104, 105]));
    expect(clicked).toEqual([{ href: "blob:test/1", download: "pic.png", attached: true }]);
    expect(document.querySelector("a")).toBeNull();
    vi.advanceTimersByTime(4_999);
    expect(revoked).toEqual([]);
    vi.advanceTimersByTime(1);
    expect(revoked).toEqual(["blob:test/1"]);
  });
});
