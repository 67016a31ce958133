// Reading the Office files the program writes, with `unzip` as their own archive tool.

import { execFileSync } from "node:child_process";
import path from "node:path";

// `unzip -t`: throws on a damaged archive.
export const unzipTest = (file) => execFileSync("unzip", ["-tq", file], { encoding: "utf8" });
// The names of an archive's entries.
export const zipEntries = (file) => execFileSync("unzip", ["-Z1", file], { encoding: "utf8" }).split("\n").filter(Boolean);
// One entry's text.
export const zipEntry = (file, entry) => execFileSync("unzip", ["-p", file, entry], { encoding: "utf8" });

// Each worksheet of a workbook by its name: { cell reference: { value, formula } }, the values being the
// numbers stored in the file (a formula's stored result included; null for text).
export function worksheets(file) {
  const rels = zipEntry(file, "xl/_rels/workbook.xml.rels");
  const targets = Object.fromEntries([...rels.matchAll(/<Relationship [^>]*?Id="([^"]+)"[^>]*?Target="([^"]+)"/g)].map((m) => [m[1], m[2]]));
  const sheets = {};
  for (const sheet of zipEntry(file, "xl/workbook.xml").matchAll(/<sheet [^>]*?name="([^"]+)"[^>]*?r:id="([^"]+)"/g)) {
    const xml = zipEntry(file, path.posix.join("xl", targets[sheet[2]].replace(/^\/?xl\//, "")));
    const cells = {};
    for (const cell of xml.matchAll(/<c r="([A-Z]+\d+)"([^>]*?)(?:\/>|>([\s\S]*?)<\/c>)/g)) {
      const inner = cell[3] ?? "";
      const value = /<v>([^<]*)<\/v>/.exec(inner)?.[1];
      cells[cell[1]] = {
        value: /t="s"/.test(cell[2]) || value === undefined || value === "" ? null : Number(value),
        formula: /<f>([^<]*)<\/f>/.exec(inner)?.[1] ?? null,
      };
    }
    sheets[sheet[1]] = cells;
  }
  return sheets;
}
