"""The fitted overview (--fit) of a u-boot-shaped tree: does it show every top-level
directory, and does it fit the budget by GPT-2's real count?

    python benchmarks/fit_overview.py                 # 2,000 tokens
    python benchmarks/fit_overview.py --budgets 500,2000,8000

It builds a seeded tree shaped as u-boot's (about 20 top-level directories and a few
files; board/ with 170 vendors and about 600 boards, arch/ with a dozen architectures
and thousands of device trees, drivers/ with 80 subsystems; about 14,000 files) in a
temporary folder, lists it as `view-directory TREE --ignored --fit --max-tokens N`
would, and counts the text with GPT-2's tokenizer (openai-community/gpt2, loaded by
name through the tokenizers library: the `tokens` extra, and the Hugging Face hub or
its cache). Without the tokenizer the estimate's figures alone are given.
"""

import argparse
import random
import sys
import tempfile
import time
from pathlib import Path

from chat.ask_codebase.tools import view_directory as vd

TOP = ["api", "arch", "board", "boot", "cmd", "common", "disk", "doc", "drivers", "dts",
       "env", "examples", "fs", "include", "lib", "net", "post", "scripts", "test", "tools"]


def uboot_tree(root: Path, seed: int = 26) -> int:
    rnd = random.Random(seed)
    paths = ["Makefile", "Kconfig.py", "config.mk", "MAINTAINERS.py"]

    def files(prefix, n, ext=".c"):
        words = ["core", "init", "clk", "pinctrl", "serial", "spi", "mmc", "usb", "eth",
                 "gpio", "i2c", "power", "reset", "timer", "video", "board", "spl", "misc"]
        for k in range(n):
            paths.append(f"{prefix}/{rnd.choice(words)}_{rnd.choice(words)}{k}{ext}")

    for top in TOP:
        files(top, rnd.randint(3, 40))
    for vendor in range(170):
        for board in range(rnd.choice([1, 1, 2, 3, 5, 9])):
            files(f"board/vendor{vendor:03}/board{board}", rnd.randint(1, 6))
    for arch in ("arm", "arm64", "riscv", "x86", "mips", "powerpc", "sandbox", "m68k",
                 "microblaze", "nios2", "sh", "xtensa"):
        files(f"arch/{arch}/dts", 1200 if arch == "arm" else rnd.randint(5, 60), ".dts")
        for part in ("cpu", "lib", "include/asm", "mach-a", "mach-b"):
            files(f"arch/{arch}/{part}", rnd.randint(2, 30))
    for sub in range(80):
        files(f"drivers/sub{sub:02}", rnd.randint(2, 60))
        if sub % 4 == 0:
            files(f"drivers/sub{sub:02}/nested", rnd.randint(2, 20))
    files("include/configs", 700, ".h")
    files("include/dt-bindings", 300, ".h")
    files("include", 900, ".h")
    files("doc/board", 200, ".py")
    files("test/py/tests", 150, ".py")
    for rel in paths:
        path = root / rel
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text("")
    return len(set(paths))


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--budgets", default="2000")
    args = parser.parse_args()
    try:
        from chat.ask_codebase.tools.listing.pages import load_tokenizer

        gpt2 = load_tokenizer("openai-community/gpt2")
    except (ImportError, ValueError) as exc:
        print(f"no GPT-2 tokenizer ({exc}): the estimate's figures only", file=sys.stderr)
        gpt2 = None
    with tempfile.TemporaryDirectory() as tmp:
        root = Path(tmp) / "u-boot"
        n = uboot_tree(root)
        listing = vd.make_listing(vd.parse_options([str(root), "--ignored"]))
        print(f"u-boot-shaped tree: {n} files, {len(TOP)} top-level directories")
        print("| budget | counted by | GPT-2 tokens | characters | top-level dirs shown | "
              "depth | opened | closed | folded (cap) | time |")
        print("|---|---|---|---|---|---|---|---|---|---|")
        for budget in map(int, args.budgets.split(",")):
            for how in (["estimate"], ["gpt2"] if gpt2 is not None else []):
                for name in how:
                    argv = [str(root), "--ignored", "--fit", "--max-tokens", str(budget)]
                    if name == "gpt2":
                        argv += ["--tokenizer", "openai-community/gpt2"]
                    options = vd.parse_options(argv)
                    start = time.perf_counter()
                    page = listing.page(options)
                    took = time.perf_counter() - start
                    text, record = page.text, page.json
                    heads = {line[1:-2].split("/")[0] for line in text.splitlines()
                             if line.startswith("`")}
                    shown = sum(1 for top in TOP if top in heads)
                    real = gpt2(text) if gpt2 is not None else None
                    print(f"| {budget:,} | {name} | {real if real is not None else '-'} | "
                          f"{len(text):,} | {shown} of {len(TOP)} | {record['depth']} | "
                          f"{record['opened']} | {record['closed']} | {record['folded']} "
                          f"({record['cap']}) | {took * 1000:.0f} ms |")
    return 0


if __name__ == "__main__":
    sys.exit(main())
