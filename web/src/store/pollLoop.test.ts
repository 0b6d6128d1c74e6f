import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import { deferred, type Deferred } from "../test/scriptedApi";
import { runShellPollLoop, runWebPollLoop } from "./pollLoop";

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

const flush = () => vi.advanceTimersByTimeAsync(0);

describe("shell loop", () => {
  test("polls at once, waits for the delivery wait, and keeps cycles 1,000 ms apart", async () => {
    const pollTimes: number[] = [];
    const waits: Array<Deferred<boolean>> = [];
    const store = { poll: vi.fn(async () => void pollTimes.push(Date.now())) };
    const wait = () => {
      const d = deferred<boolean>();
      waits.push(d);
      return d.promise;
    };
    const start = Date.now();
    const stop = runShellPollLoop(store, wait);
    await flush();
    expect(pollTimes).toEqual([start]);

    // A long wait holds the loop; past 1,000 ms the next poll comes as soon as it ends.
    await vi.advanceTimersByTimeAsync(5_000);
    expect(store.poll).toHaveBeenCalledTimes(1);
    waits[0]!.resolve(true);
    await flush();
    expect(pollTimes).toEqual([start, start + 5_000]);

    // A quick wait that saw nothing leaves the rest of the second to sleep.
    await vi.advanceTimersByTimeAsync(200);
    waits[1]!.resolve(false);
    await vi.advanceTimersByTimeAsync(799);
    expect(store.poll).toHaveBeenCalledTimes(2);
    await vi.advanceTimersByTimeAsync(1);
    expect(pollTimes.at(-1)).toBe(start + 6_000);

    stop();
    waits[2]!.resolve(false);
    await vi.advanceTimersByTimeAsync(10_000);
    expect(store.poll).toHaveBeenCalledTimes(3);
  });

  test("a delivery is polled for at once, and a wait that keeps answering at once only paces", async () => {
    const pollTimes: number[] = [];
    const waits: Array<Deferred<boolean>> = [];
    const store = { poll: vi.fn(async () => void pollTimes.push(Date.now())) };
    const stop = runShellPollLoop(store, () => {
      const d = deferred<boolean>();
      waits.push(d);
      return d.promise;
    });
    const start = Date.now();
    await flush();
    // A delivery 300 ms into the wait: the poll follows at once, not at the end of the second.
    await vi.advanceTimersByTimeAsync(300);
    waits[0]!.resolve(true);
    await flush();
    expect(pollTimes).toEqual([start, start + 300]);
    // Another one at once: the loop is in a hurry once a second at most.
    waits[1]!.resolve(true);
    await flush();
    expect(pollTimes).toHaveLength(2);
    await vi.advanceTimersByTimeAsync(1_000);
    expect(pollTimes).toEqual([start, start + 300, start + 1_300]);
    // A second later a delivery is hurried again.
    await vi.advanceTimersByTimeAsync(500);
    waits[2]!.resolve(true);
    await flush();
    expect(pollTimes.at(-1)).toBe(start + 1_800);
    stop();
  });

  test("stopping during a poll ends the loop before the wait", async () => {
    const gate = deferred<void>();
    const wait = vi.fn(async () => false);
    const stop = runShellPollLoop({ poll: () => gate.promise }, wait);
    stop();
    gate.resolve();
    await vi.advanceTimersByTimeAsync(5_000);
    expect(wait).not.toHaveBeenCalled();
  });

  test("a poll that leaves more at the relay is followed at once, a bounded number in a row", async () => {
    // Three polls say more waits, then the backlog is taken: all four before the wait.
    let left = 3;
    const wait = vi.fn(async () => false);
    const store = { poll: vi.fn(async () => left-- > 0) };
    const stop = runShellPollLoop(store, wait);
    await flush();
    expect(store.poll).toHaveBeenCalledTimes(4);
    expect(wait).toHaveBeenCalledTimes(1);
    stop();

    // A relay that always says so still leaves the loop its wait.
    const always = { poll: vi.fn(async () => true) };
    const wait2 = vi.fn(async () => false);
    const stop2 = runShellPollLoop(always, wait2);
    await flush();
    expect(always.poll).toHaveBeenCalledTimes(64);
    expect(wait2).toHaveBeenCalledTimes(1);
    stop2();
  });

  test("a failing wait only paces the loop", async () => {
    const store = { poll: vi.fn(async () => {}) };
    const stop = runShellPollLoop(store, async () => {
      throw new Error("gone");
    });
    await vi.advanceTimersByTimeAsync(3_000);
    expect(store.poll.mock.calls.length).toBeGreaterThanOrEqual(3);
    stop();
  });
});

describe("web loop", () => {
  function setHidden(hidden: boolean) {
    Object.defineProperty(document, "hidden", { configurable: true, get: () => hidden });
    document.dispatchEvent(new Event("visibilitychange"));
  }

  afterEach(() => setHidden(false));

  test("polls every 1,500 ms while visible, none at once, none while hidden, one on return", async () => {
    setHidden(false);
    const store = { poll: vi.fn(async () => {}) };
    const stop = runWebPollLoop(store);
    await vi.advanceTimersByTimeAsync(1_499);
    expect(store.poll).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(1);
    expect(store.poll).toHaveBeenCalledTimes(1);
    await vi.advanceTimersByTimeAsync(3_000);
    expect(store.poll).toHaveBeenCalledTimes(3);

    setHidden(true);
    await vi.advanceTimersByTimeAsync(6_000);
    expect(store.poll).toHaveBeenCalledTimes(3);
    setHidden(false);
    expect(store.poll).toHaveBeenCalledTimes(4);

    stop();
    setHidden(true);
    setHidden(false);
    await vi.advanceTimersByTimeAsync(6_000);
    expect(store.poll).toHaveBeenCalledTimes(4);
  });

  test("a poll that leaves more at the relay is followed at once while visible", async () => {
    setHidden(false);
    let left = 2;
    const store = { poll: vi.fn(async () => left-- > 0) };
    const stop = runWebPollLoop(store);
    await vi.advanceTimersByTimeAsync(1_500);
    expect(store.poll).toHaveBeenCalledTimes(3);
    stop();
  });
});
