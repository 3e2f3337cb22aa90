// @vitest-environment node
import { describe, expect, it } from "vitest";
import { createDisposables } from "./disposables";

describe("createDisposables", () => {
  it("runs the clean-ups in reverse order of registration, once", () => {
    const ran: string[] = [];
    const life = createDisposables();
    for (const name of ["emulator", "session", "listener"]) life.add(() => ran.push(name));
    expect(life.disposed).toBe(false);
    expect(ran).toEqual([]);
    life.dispose();
    life.dispose();
    expect(life.disposed).toBe(true);
    expect(ran).toEqual(["listener", "session", "emulator"]);
  });

  it("runs a clean-up registered after the end at once, and only then", () => {
    const ran: string[] = [];
    const life = createDisposables();
    life.add(() => ran.push("early"));
    life.dispose();
    life.add(() => ran.push("late"));
    expect(ran).toEqual(["early", "late"]);
    life.dispose();
    expect(ran).toEqual(["early", "late"]);
  });

  it("runs a clean-up that another registers while the store disposes", () => {
    const ran: string[] = [];
    const life = createDisposables();
    life.add(() => ran.push("first"));
    life.add(() => life.add(() => ran.push("nested")));
    life.dispose();
    expect(ran).toEqual(["nested", "first"]);
  });

  it("runs every clean-up when one throws, then throws the first failure", () => {
    const ran: string[] = [];
    const life = createDisposables();
    life.add(() => ran.push("a"));
    life.add(() => {
      throw new Error("one");
    });
    life.add(() => {
      throw new Error("two");
    });
    life.add(() => ran.push("d"));
    expect(() => life.dispose()).toThrow("two");
    expect(ran).toEqual(["d", "a"]);
    expect(() => life.dispose()).not.toThrow();
  });
});
