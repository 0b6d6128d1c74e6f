import { fireEvent, render, screen } from "@testing-library/react";
import { describe, expect, test, vi } from "vitest";
import { Avatar, avatarFontSize } from "./Avatar";
import { SendIcon } from "./icons";
import { LogoImage } from "./LogoImage";
import { contrastTextColor, toneColor, toneVar } from "./tones";

describe("tones", () => {
  test.each([
    ["ok", "var(--vl-ok)"],
    ["warn", "var(--vl-warn)"],
    ["bad", "var(--vl-bad)"],
    ["ai", "var(--vl-ai)"],
    ["muted", "var(--vl-muted)"],
    ["irid", "var(--vl-ink)"],
    ["nonsense", "var(--vl-ink)"],
    [undefined, "var(--vl-ink)"],
  ])("toneVar(%j) = %s", (tone, colour) => expect(toneVar(tone)).toBe(colour));

  test("toneColor draws irid in the AI colour and a missing tone in ink", () => {
    expect(toneColor("irid")).toBe("var(--vl-ai)");
    expect(toneColor(undefined)).toBe("var(--vl-ink)");
    expect(toneColor("ok")).toBe("var(--vl-ok)");
  });

  test.each([
    ["#ffffff", "#0b0e16"],
    ["#000000", "#ffffff"],
    ["#808080", "#ffffff"],
    ["#abc", "#ffffff"],
    ["#zzzzzz", "#ffffff"],
    ["ffff00", "#0b0e16"],
    ["#9e9e9e", "#ffffff"], // luminance exactly 0.62
  ])("contrastTextColor(%j) = %s", (hex, ink) => expect(contrastTextColor(hex)).toBe(ink));
});

describe("Avatar", () => {
  test.each([
    [22, 9],
    [28, 10],
    [56, 20],
  ])("size %d uses font size %d", (size, font) => expect(avatarFontSize(size)).toBe(font));

  // The initials are drawn, not written: what is read out of a row or a button is its name.
  const initialsOf = (badge: Element) => badge.querySelector("[data-initials]")?.getAttribute("data-initials");
  const badgeOf = (container: HTMLElement) => container.firstElementChild as HTMLElement;

  test("a plain person is tinted by its hue and shows its short text, hidden from screen readers", () => {
    const { container } = render(<Avatar person={{ name: "Ann", short: "AN", hue: 40 }} />);
    const badge = badgeOf(container);
    expect(initialsOf(badge)).toBe("AN");
    expect(badge.querySelector("[data-initials]")?.getAttribute("aria-hidden")).toBe("true");
    expect(badge.textContent).toBe("");
    expect(badge.className).toMatch(/tinted/);
    expect(badge.style.getPropertyValue("--hue")).toBe("40");
    expect(badge.tagName).toBe("DIV");
  });

  test("an AI persona keeps the AI style even with a custom colour", () => {
    const { container } = render(<Avatar person={{ name: "AI", short: "AI", hue: 1, isAi: true, color: "#ffffff" }} />);
    const badge = container.firstElementChild as HTMLElement;
    expect(badge.className).toMatch(/ai/);
    expect(badge.style.getPropertyValue("--hue")).toBe("");
    expect(badge.querySelector(".iris-ring")).not.toBeNull();
    expect(badge.querySelector(".iris-text")?.getAttribute("data-initials")).toBe("AI");
  });

  test("a picture replaces the text; an AI with a picture is tinted", () => {
    const pic = "data:image/jpeg;base64,AAAA";
    const { container } = render(<Avatar person={{ name: "AI", short: "AI", hue: 1, isAi: true, avatar: pic }} />);
    const badge = container.firstElementChild as HTMLElement;
    expect(badge.textContent).toBe("");
    expect(badge.className).toMatch(/tinted/);
    expect(badge.style.backgroundImage).toContain(pic);
  });

  test("a picture that is not our own data URL is not drawn", () => {
    const { container } = render(
      <Avatar person={{ name: "X", short: "XY", hue: 1, avatar: 'x"); background: url(https://t.example/a' }} />,
    );
    const badge = container.firstElementChild as HTMLElement;
    expect(badge.style.backgroundImage).toBe("");
    expect(initialsOf(badge)).toBe("XY");
  });

  test("a custom colour sets fill and readable text", () => {
    const { container } = render(<Avatar person={{ name: "Ann", short: "AN", hue: 40, color: "#ffffff" }} />);
    const badge = badgeOf(container);
    expect(badge.style.color).toBe("rgb(11, 14, 22)");
  });

  test("a clickable avatar is a button with its tooltip", () => {
    const onClick = vi.fn();
    render(<Avatar person={{ name: "You", short: "YOU", hue: 220 }} onClick={onClick} />);
    const button = screen.getByRole("button");
    expect(button.getAttribute("data-tip")).toBe("Open You");
    fireEvent.click(button);
    expect(onClick).toHaveBeenCalled();
  });
});

test("icons are hidden 24 × 24 line drawings; the logo is decorative", () => {
  const { container } = render(
    <>
      <SendIcon />
      <LogoImage size={40} />
    </>,
  );
  const svg = container.querySelector("svg")!;
  expect([svg.getAttribute("viewBox"), svg.getAttribute("width"), svg.getAttribute("aria-hidden")]).toEqual(["0 0 24 24", "15", "true"]);
  const img = container.querySelector("img")!;
  expect([img.getAttribute("alt"), img.getAttribute("width"), img.getAttribute("draggable")]).toEqual(["", "40", "false"]);
});
