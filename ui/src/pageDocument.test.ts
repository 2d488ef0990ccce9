// @vitest-environment jsdom
import { describe, expect, it } from "vitest";
import page from "../index.html?raw";

describe("page document", () => {
  const doc = new DOMParser().parseFromString(page, "text/html");
  const meta = (name: string) => doc.querySelector(`meta[name="${name}"]`)?.getAttribute("content");

  it.each([
    ["viewport", "width=device-width,initial-scale=1,viewport-fit=cover"],
    ["theme-color", "#7ebc3a"],
    ["description", "ZentaroGPT - AI that runs entirely on your device"],
    ["mobile-web-app-capable", "yes"],
    ["apple-mobile-web-app-capable", "yes"],
    ["apple-mobile-web-app-status-bar-style", "black-translucent"],
  ])("meta %s is %s", (name, content) => {
    expect(meta(name)).toBe(content);
  });

  it.each(["icon", "apple-touch-icon"])("%s points at the dark logo", (rel) => {
    const link = doc.querySelector(`link[rel="${rel}"]`)!;
    expect([link.getAttribute("href"), link.getAttribute("type")]).toEqual(["/logo-dark.png", "image/png"]);
  });

  it("declares language, charset, title and one empty root", () => {
    expect(doc.documentElement.lang).toBe("en");
    expect(doc.querySelector("meta[charset]")?.getAttribute("charset")).toBe("UTF-8");
    expect(doc.title).toBe("ZentaroGPT");
    const divs = doc.body.querySelectorAll("div");
    expect([divs.length, divs[0].id, divs[0].childNodes.length]).toEqual([1, "root", 0]);
  });
});
