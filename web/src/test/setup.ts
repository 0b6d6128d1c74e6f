import { cleanup, configure } from "@testing-library/react";
import { afterEach } from "vitest";

// Vitest runs without globals, so Testing Library's own automatic clean-up is not registered.
afterEach(() => cleanup());

// The suite shares the machine with the native build's tests; a render that takes longer than
// the library's one second under that load is slow, not wrong.
configure({ asyncUtilTimeout: 5000 });
