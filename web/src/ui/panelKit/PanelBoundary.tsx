// A panel that fails while drawing shows that it failed, in its own frame, instead of taking the
// whole window down with it: the rest of the messenger keeps working.
import { Component, type ReactNode } from "react";
import { GhostButton, PanelFrame } from "./PanelKit";

export const PANEL_FAILED_TITLE = "This panel could not be shown";

interface PanelBoundaryProps {
  mobile: boolean;
  onClose: () => void;
  children: ReactNode;
}

export class PanelBoundary extends Component<PanelBoundaryProps, { error: string | null }> {
  state = { error: null as string | null };

  static getDerivedStateFromError(error: unknown): { error: string } {
    const text = error instanceof Error ? error.message : String(error);
    return { error: text || "unexpected error" };
  }

  render(): ReactNode {
    if (this.state.error === null) return this.props.children;
    return (
      <PanelFrame mobile={this.props.mobile} onClose={this.props.onClose} title={PANEL_FAILED_TITLE} footer={<GhostButton onClick={this.props.onClose}>Close</GhostButton>}>
        <div role="alert">{"Something went wrong while drawing it: " + this.state.error}</div>
      </PanelFrame>
    );
  }
}
