import { afterEach, describe, expect, it } from "vitest";
import {
  cutText,
  isLocalHost,
  pictureAddressAllowed,
  setLocalPicturesAllowed,
  setSiteIconsHost,
  siteIconAddress,
  sourceDomain,
  sourcesTitle,
} from "./sourceLinks";

describe("sourceDomain", () => {
  it.each([
    ["https://www.example.com/a?b", "example.com"],
    ["http://docs.python.org:8080/x", "docs.python.org"],
    ["https://sub.www.site.io/", "sub.site.io"],
    ["not a url", "Web"],
    ["", "Web"],
  ])("%s → %s", (url, domain) => {
    expect(sourceDomain(url)).toBe(domain);
  });
});

describe("siteIconAddress", () => {
  afterEach(() => setSiteIconsHost(""));

  it.each([
    ["", "https://icons.duckduckgo.com/ip3/example.com.ico"],
    ["http://127.0.0.1:9000", "http://127.0.0.1:9000/ip3/example.com.ico"],
    ["http://127.0.0.1:9000/", "http://127.0.0.1:9000/ip3/example.com.ico"],
  ])("with host %j", (host, address) => {
    setSiteIconsHost(host);
    expect(siteIconAddress("example.com")).toBe(address);
  });
});

describe("sourcesTitle", () => {
  it.each([
    [1, 2, "Searched the web (1 source · 2 images)"],
    [3, 5, "Searched the web (3 sources · 5 images)"],
    [3, 1, "Searched the web (3 sources · 1 images)"],
    [1, 0, "Searched the web (1 source)"],
    [2, 0, "Searched the web (2 sources)"],
    [0, 1, "Found 1 image from the web"],
    [0, 4, "Found 4 images from the web"],
  ])("%i sources, %i pictures", (sources, images, title) => {
    expect(sourcesTitle(sources, images)).toBe(title);
  });
});

describe("cutText", () => {
  it.each([
    ["short", 300, "short"],
    ["x".repeat(300), 300, "x".repeat(300)],
    ["x".repeat(301), 300, "x".repeat(300) + "…"],
    ["ab😀cd", 3, "ab…"],
    ["ab😀cd", 4, "ab😀…"],
  ])("%j cut at %i", (text, max, cut) => {
    expect(cutText(text, max)).toBe(cut);
  });
});

describe("isLocalHost", () => {
  // Host names as the URL parser writes them, for addresses written in any form.
  it.each([
    ["http://localhost:8080/", true],
    ["http://app.localhost/", true],
    ["http://127.0.0.1/", true],
    ["http://127.1/", true],
    ["http://2130706433/", true],
    ["http://0x7f.1/", true],
    ["http://0177.0.0.1/", true],
    ["http://0.0.0.0/", true],
    ["http://10.0.0.8/", true],
    ["http://172.20.1.1/", true],
    ["http://192.168.0.10/", true],
    ["http://169.254.169.254/latest/meta-data", true],
    ["http://100.100.1.1/", true],
    ["http://[::1]/", true],
    ["http://[fe80::1]/", true],
    ["http://[fd12::1]/", true],
    ["http://[::ffff:127.0.0.1]/", true],
    ["http://[::ffff:8.8.8.8]/", false],
    ["http://8.8.8.8/", false],
    ["http://172.32.0.1/", false],
    ["https://tse1.mm.bing.net/th?id=1", false],
    ["https://localhost.example.com/", false],
  ])("%s → %s", (address, local) => {
    expect(isLocalHost(new URL(address).hostname)).toBe(local);
  });
});

describe("pictureAddressAllowed", () => {
  afterEach(() => setLocalPicturesAllowed(false));

  it.each([
    ["https://img.example.com/a.jpg", true, true],
    ["http://img.example.com/a.jpg", true, true],
    ["http://127.0.0.1:9/beacon?leak=text", false, true],
    ["http://[::1]/x", false, true],
    ["http://192.168.1.1/admin.png", false, true],
    ["javascript:alert(1)", false, false],
    ["data:image/svg+xml,<svg/>", false, false],
    ["blob:https://a.test/1", false, false],
    ["file:///etc/passwd", false, false],
    ["/relative.png", false, false],
    ["", false, false],
  ])("%s: %s, with local search %s", (address, allowed, allowedWhenLocal) => {
    expect(pictureAddressAllowed(address)).toBe(allowed);
    setLocalPicturesAllowed(true);
    expect(pictureAddressAllowed(address)).toBe(allowedWhenLocal);
  });
});
