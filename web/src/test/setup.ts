import { cleanup, configure } from "@testing-library/react";
import { afterEach } from "vitest";

// Vitest runs without globals, so Testing Library's own automatic clean-up is not registered.
afterEach(() => cleanup());

// The suite shares the machine with the native build's tests (kill loops, browser suites) and
// runs beside them in CI: a render that takes longer than the library's one second under that
// load is slow, not wrong. A wait that really fails fails all the same, only later.
configure({ asyncUtilTimeout: 15000 });
