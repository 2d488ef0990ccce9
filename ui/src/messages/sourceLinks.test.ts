import { afterEach, describe, expect, it } from "vitest";
import { setSiteIconsHost, siteIconAddress, sourceDomain, sourcesTitle } from "./sourceLinks";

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
