// @vitest-environment jsdom
import { cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import type { WebImage, WebSource } from "./content";

const openUrl = vi.hoisted(() => vi.fn(() => Promise.resolve()));
vi.mock("./openUrl", () => ({ openUrl }));

const { SourcesPanel } = await import("./SourcesPanel");

afterEach(cleanup);

const source = (n: number, url = `https://www.site${n}.com/page`): WebSource => ({ title: `Title ${n}`, url, snippet: `Snippet ${n}` });
const picture = (n: number, over: Partial<WebImage> = {}): WebImage => ({
  title: `Pic ${n}`,
  url: `https://page${n}.org`,
  image: `https://img${n}.org/full.jpg`,
  thumbnail: `https://img${n}.org/thumb.jpg`,
  source: "Bing Images",
  ...over,
});

const header = () => screen.getByTestId("sources-panel").querySelector(".src-header") as HTMLElement;
const title = () => header().textContent;
const pictures = () => screen.queryAllByTestId("source-image");
const pictureImg = (i: number) => pictures()[i]!.querySelector("img")!;

describe("SourcesPanel", () => {
  it.each([
    [1, 2, "Searched the web (1 source · 2 images)"],
    [0, 1, "Found 1 image from the web"],
    [3, 0, "Searched the web (3 sources)"],
    [0, 3, "Found 3 images from the web"],
  ])("%i sources and %i pictures: %s", (s, p, expected) => {
    render(
      <SourcesPanel
        sources={Array.from({ length: s }, (_, i) => source(i + 1))}
        images={Array.from({ length: p }, (_, i) => picture(i + 1))}
      />,
    );
    expect(title()).toBe(expected);
  });

  it("is not drawn without sources or pictures", () => {
    const { container } = render(<SourcesPanel sources={[]} images={[]} />);
    expect(container.innerHTML).toBe("");
  });

  it("expands into source cards with domain, position, tooltip and site icon", () => {
    render(<SourcesPanel sources={[source(1), source(2, "::bad")]} images={[]} />);
    expect(screen.queryAllByTestId("source-card")).toHaveLength(0);
    fireEvent.click(header());
    const cards = screen.getAllByTestId("source-card");
    expect(
      cards.map((c) => [
        c.querySelector(".src-card-domain")?.textContent,
        c.querySelector(".src-card-position")?.textContent,
        c.querySelector(".src-card-title")?.textContent,
        c.getAttribute("title"),
        c.querySelector("img")?.getAttribute("src"),
      ]),
    ).toEqual([
      ["site1.com", "1", "Title 1", "Title 1\n\nSnippet 1", "https://icons.duckduckgo.com/ip3/site1.com.ico"],
      ["Web", "2", "Title 2", "Title 2\n\nSnippet 2", "https://icons.duckduckgo.com/ip3/Web.ico"],
    ]);
    fireEvent.error(cards[1]!.querySelector("img")!);
    expect(cards[1]!.querySelector("img")).toBeNull();
    fireEvent.click(cards[0]!);
    expect(openUrl).toHaveBeenCalledWith("https://www.site1.com/page");
  });

  it.each([
    ["expanding shows the pictures", ["header"], true, true],
    ["collapsing keeps them chosen", ["header", "header"], false, true],
    ["hiding them does not collapse", ["header", "toggle"], true, false],
    ["hidden stays hidden on the next expand", ["header", "toggle", "header", "header"], true, true],
  ])("%s", (_name, clicks, expanded, shown) => {
    render(<SourcesPanel sources={[source(1)]} images={[picture(1), picture(2)]} />);
    for (const click of clicks) {
      fireEvent.click(click === "header" ? header() : screen.getByText(/images \(\d\)$/).closest("button")!);
    }
    expect(header().getAttribute("aria-expanded")).toBe(String(expanded));
    expect(pictures().length > 0).toBe(expanded && shown);
    if (expanded) expect(screen.getByText(/images \(2\)$/).textContent).toBe(`${shown ? "Hide" : "Show"} images (2)`);
  });

  it("draws pictures lazily with title, badge and link", () => {
    render(<SourcesPanel sources={[]} images={[picture(1), picture(2, { source: "", thumbnail: "" })]} />);
    fireEvent.click(header());
    expect(
      pictures().map((p) => [
        p.getAttribute("title"),
        p.querySelector("img")?.getAttribute("src"),
        p.querySelector("img")?.getAttribute("loading"),
        p.querySelector(".src-pic-badge")?.textContent ?? null,
      ]),
    ).toEqual([
      ["Pic 1", "https://img1.org/thumb.jpg", "lazy", "Bing Images"],
      ["Pic 2", "https://img2.org/full.jpg", "lazy", null],
    ]);
    fireEvent.click(pictures()[1]!);
    expect(openUrl).toHaveBeenCalledWith("https://page2.org");
  });

  it.each<[string, WebImage[], number[], string[], string]>([
    [
      "a failing thumbnail falls back to the full picture",
      [picture(1)],
      [0],
      ["https://img1.org/full.jpg"],
      "Found 1 image from the web",
    ],
    ["a picture failing twice is removed", [picture(1), picture(2)], [0, 0], ["https://img2.org/thumb.jpg"], "Found 1 image from the web"],
    [
      "a picture with only the full address is removed at once",
      [picture(1, { thumbnail: "" }), picture(2)],
      [0],
      ["https://img2.org/thumb.jpg"],
      "Found 1 image from the web",
    ],
    [
      "first and third failing completely leave the second",
      [picture(1), picture(2), picture(3)],
      [0, 0, 1, 1],
      ["https://img2.org/thumb.jpg"],
      "Found 1 image from the web",
    ],
  ])("%s", (_name, images, failures, left, expected) => {
    render(<SourcesPanel sources={[]} images={images} />);
    fireEvent.click(header());
    for (const index of failures) fireEvent.error(pictureImg(index));
    expect(pictures().map((p) => p.querySelector("img")?.getAttribute("src"))).toEqual(left);
    expect(title()).toBe(expected);
  });

  it("draws 20 sources and 20 pictures of thousands, and counts the rest", () => {
    render(
      <SourcesPanel
        sources={Array.from({ length: 5000 }, (_, i) => source(i + 1))}
        images={Array.from({ length: 3000 }, (_, i) => picture(i + 1))}
      />,
    );
    expect(title()).toBe("Searched the web (5000 sources · 3000 images)");
    fireEvent.click(header());
    expect(screen.getAllByTestId("source-card")).toHaveLength(20);
    expect(pictures()).toHaveLength(20);
    expect(screen.getAllByTestId("sources-more").map((m) => m.textContent)).toEqual(["and 4980 more", "and 2980 more"]);
    expect(screen.getByTestId("sources-panel").querySelectorAll("img[src*='icons.duckduckgo.com']")).toHaveLength(20);
  });

  it("cuts long titles and snippets where they are drawn", () => {
    const long = { title: "T".repeat(100_000), url: "https://a.org/", snippet: "S".repeat(100_000) };
    render(<SourcesPanel sources={[long]} images={[picture(1, { title: "P".repeat(100_000) })]} />);
    fireEvent.click(header());
    const card = screen.getByTestId("source-card");
    expect(card.querySelector(".src-card-title")!.textContent).toBe("T".repeat(300) + "…");
    expect(card.getAttribute("title")).toBe(`${"T".repeat(300)}…\n\n${"S".repeat(300)}…`);
    expect(pictures()[0]!.querySelector(".src-pic-title")!.textContent).toBe("P".repeat(300) + "…");
  });

  it.each<[string, Partial<WebImage>, string | null]>([
    ["a loopback beacon is never loaded", { thumbnail: "http://127.0.0.1:9/beacon?leak=x", image: "http://127.0.0.1:9/b" }, null],
    ["a private thumbnail gives way to the web picture", { thumbnail: "http://192.168.1.1/t.png" }, "https://img1.org/full.jpg"],
    ["no scheme but http and https", { thumbnail: "javascript:alert(1)", image: "data:image/png;base64,AAAA" }, null],
  ])("%s", (_name, over, drawn) => {
    render(<SourcesPanel sources={[source(1)]} images={[picture(1, over)]} />);
    fireEvent.click(header());
    expect(pictures().map((p) => p.querySelector("img")?.getAttribute("src"))).toEqual(drawn === null ? [] : [drawn]);
    expect(title()).toBe(drawn === null ? "Searched the web (1 source)" : "Searched the web (1 source · 1 images)");
  });

  it("disappears when its only pictures all fail", () => {
    render(<SourcesPanel sources={[]} images={[picture(1, { thumbnail: "" })]} />);
    fireEvent.click(header());
    fireEvent.error(pictureImg(0));
    expect(screen.queryByTestId("sources-panel")).toBeNull();
  });
});
