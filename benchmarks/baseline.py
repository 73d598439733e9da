"""Pure-Python directory viewers, written the way a Python developer would.

The benchmarks compare the native `chat.ask_codebase.tools.directory_viewer`
against this file. It runs the same steps in the same order (one `rglob`
walk, `relative_to` per entry, a case-insensitive sort, a depth filter and a
slice, grouping with a `defaultdict`, text built with `+=`) and uses the same
sibling helpers, so a difference in time is the cost of the code itself, not
of a different algorithm.

Like the native module it enforces the exact argument types (`str` for the
root and the repository path, `int` or None for the view parameters), with
the same tests written inline, so the call-overhead rows compare like with like.
"""

from abc import ABC, abstractmethod
from collections import defaultdict
from pathlib import Path
from typing import Callable, List, Optional

from chat.ask_codebase.tools.git_path_util import git_file_of_interest_filter
from chat.util.misc import is_not_hidden, is_source_code


class DirectoryViewer(ABC):
    def __init__(self, root_path: str, criteria: Optional[Callable] = None):
        if type(root_path) is not str:
            raise TypeError(f"Argument 'root_path' has incorrect type (expected str, got {type(root_path).__name__})")
        self.root_path = Path(root_path)
        self.criteria = criteria
        self._items: Optional[List[Path]] = None
        self._max_depth: Optional[int] = None

    @property
    def items(self) -> List[Path]:
        """
        Get all items that pass the criteria under the root path.
        """
        if self._items is not None:
            return self._items

        self._items = []
        max_depth = 0
        for filepath in self.root_path.rglob("*"):
            relpath = filepath.relative_to(self.root_path)
            if self.criteria and not self.criteria(relpath):
                continue
            depth = len(relpath.parts)
            if depth > max_depth:
                max_depth = depth
            self._items.append(filepath)
        self._items.sort(key=lambda s: str(s).lower())
        self._max_depth = max_depth
        return self._items

    @property
    def max_depth(self) -> int:
        _ = self.items
        return self._max_depth  # type: ignore[return-value]  # None until a walk completes

    @abstractmethod
    def visualize(
        self, depth: Optional[int] = None, page_size: Optional[int] = None, page: int = 0
    ) -> str:
        if depth is not None and type(depth) is not int:
            raise TypeError(f"Argument 'depth' has incorrect type (expected int, got {type(depth).__name__})")
        if page_size is not None and type(page_size) is not int:
            raise TypeError(f"Argument 'page_size' has incorrect type (expected int, got {type(page_size).__name__})")
        if type(page) is not int:
            raise TypeError(f"Argument 'page' has incorrect type (expected int, got {type(page).__name__})")


def mk_repo_file_criteria(repo_path: str) -> Callable[[Path], bool]:
    if type(repo_path) is not str:
        raise TypeError(f"Argument 'repo_path' has incorrect type (expected str, got {type(repo_path).__name__})")
    is_git_interest = git_file_of_interest_filter(repo_path)

    def criteria(filepath: Path) -> bool:
        return (
            is_not_hidden(filepath)
            and is_git_interest(filepath)
            and is_source_code(str(filepath))
        )

    return criteria


class ListViewer(DirectoryViewer):
    def _get_items_to_show(
        self, depth: Optional[int] = None, page_size: Optional[int] = None, page: int = 0
    ):
        """
        Get items with depth to show on the page.

        depth: 1-based.
        page: 0-based.
        """
        if depth is not None and type(depth) is not int:
            raise TypeError(f"Argument 'depth' has incorrect type (expected int, got {type(depth).__name__})")
        if page_size is not None and type(page_size) is not int:
            raise TypeError(f"Argument 'page_size' has incorrect type (expected int, got {type(page_size).__name__})")
        if type(page) is not int:
            raise TypeError(f"Argument 'page' has incorrect type (expected int, got {type(page).__name__})")
        if depth is None:
            items_ = self.items
        else:
            items_ = [
                i for i in self.items if len(i.relative_to(self.root_path).parts) <= depth
            ]
        if page_size is None:
            return items_
        return items_[page * page_size : (page + 1) * page_size]

    def visualize(
        self, depth: Optional[int] = None, page_size: Optional[int] = None, page: int = 0
    ) -> str:
        """
        Visualize the directory structure with the given depth and page size.

        Args:
            depth: 1-based depth of the dir structure to show. If None, show the entire dir.
            page_size: The number of items to show on the page. if None, show all items.
            page: The page number to show. 0-based.
        """
        if depth is not None and type(depth) is not int:
            raise TypeError(f"Argument 'depth' has incorrect type (expected int, got {type(depth).__name__})")
        if page_size is not None and type(page_size) is not int:
            raise TypeError(f"Argument 'page_size' has incorrect type (expected int, got {type(page_size).__name__})")
        if type(page) is not int:
            raise TypeError(f"Argument 'page' has incorrect type (expected int, got {type(page).__name__})")
        items_to_show = self._get_items_to_show(depth=depth, page_size=page_size, page=page)

        dir_files = defaultdict(list)
        for item in items_to_show:
            relpath = item.relative_to(self.root_path)
            if item.is_file():
                dir_path = relpath.parent
                dir_files[dir_path].append(relpath)
            elif item.is_dir():
                dir_files[relpath]

        keys = sorted(list(dir_files.keys()))
        visualization = ""
        for k in keys:
            visualization += f"\n`{k}`:\n"
            for item in dir_files[k]:
                visualization += f"- `{item.name}`\n"
        return visualization


class TreeViewer(DirectoryViewer):
    pass
