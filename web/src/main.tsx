import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import "./styles/global.css";
import { AppRoot } from "./AppRoot";
import { installMotionClock, installMotionGate } from "./page/motion";
import { installVisibilityListener } from "./page/visibility";

void installVisibilityListener();
installMotionGate();
installMotionClock();

const root = document.getElementById("root");
if (root) {
  createRoot(root).render(
    <StrictMode>
      <AppRoot />
    </StrictMode>,
  );
}
