// @vitest-environment jsdom
import { cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { ImportModel, type ImportBridge } from "./ImportModel";

afterEach(cleanup);

// `replies` answers each command in turn: a value, or an Error to reject with.
function setup(fileChooser: boolean, replies: Record<string, unknown[]>) {
  const calls: [string, unknown][] = [];
  const bridge = {
    fileChooser,
    invoke: vi.fn(async (cmd: string, args: unknown) => {
      calls.push([cmd, args]);
      const reply = replies[cmd]?.shift() ?? null;
      if (reply instanceof Error) throw reply;
      return reply;
    }),
  } as unknown as ImportBridge;
  vi.spyOn(console, "error").mockImplementation(() => {});
  render(<ImportModel bridge={bridge} />);
  return calls;
}

const importButton = () => screen.getByRole("button", { name: /Import model file…|Importing/ });
const field = () => screen.queryByLabelText("Full path of the .gguf file") as HTMLInputElement | null;

describe("ImportModel", () => {
  it.each([
    { name: "a chosen file is imported", chosen: "/home/ada/m.gguf", calls: [["chooseModelFile", {}], ["importModel", { path: "/home/ada/m.gguf" }]] },
    { name: "a cancelled chooser imports nothing", chosen: null, calls: [["chooseModelFile", {}]] },
  ])("desktop window: $name", async ({ chosen, calls: expected }) => {
    const calls = setup(true, { chooseModelFile: [chosen], importModel: ["imported-1"] });
    fireEvent.click(importButton());
    await waitFor(() => expect(calls).toEqual(expected));
    expect(field()).toBeNull();
    expect(screen.queryByRole("alert")).toBeNull();
  });

  it("browser: the button opens a path field whose typed path is imported, then closes", async () => {
    const calls = setup(false, { importModel: ["imported-1"] });
    expect(field()).toBeNull();
    fireEvent.click(importButton());
    expect(importButton().getAttribute("aria-expanded")).toBe("true");
    const submit = screen.getByRole("button", { name: "Import" }) as HTMLButtonElement;
    expect(submit.disabled).toBe(true);
    fireEvent.change(field()!, { target: { value: "  /srv/models/tiny.gguf " } });
    fireEvent.click(submit);
    await waitFor(() => expect(calls).toEqual([["importModel", { path: "/srv/models/tiny.gguf" }]]));
    await waitFor(() => expect(field()).toBeNull());
  });

  it("keeps the path and says why when the core refuses the file", async () => {
    const why = 'The model file was not imported: "/tmp/x.gguf" cannot be run: it is not a GGUF file';
    setup(false, { importModel: [new Error(why)] });
    fireEvent.click(importButton());
    fireEvent.change(field()!, { target: { value: "/tmp/x.gguf" } });
    fireEvent.submit(field()!.form!);
    expect(await screen.findByRole("alert")).toHaveProperty("textContent", why);
    expect(field()!.value).toBe("/tmp/x.gguf");
  });

  it("shows the chooser's refusal", async () => {
    setup(true, { chooseModelFile: [new Error("no chooser here")] });
    fireEvent.click(importButton());
    expect(await screen.findByRole("alert")).toHaveProperty("textContent", "no chooser here");
  });
});
