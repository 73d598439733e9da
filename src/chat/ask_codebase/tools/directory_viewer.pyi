from abc import ABC, ABCMeta, abstractmethod
from pathlib import Path
from typing import Callable, List, Optional

class DirectoryViewer(ABC):
    root_path: Path
    criteria: Optional[Callable[[Path], object]]
    _items: Optional[List[Path]]
    _max_depth: Optional[int]
    def __init__(self, root_path: str, criteria: Optional[Callable[[Path], object]] = None) -> None: ...
    @property
    def items(self) -> List[Path]:
        """
        Get all items that pass the criteria under the root path.
        """
    @property
    def max_depth(self) -> int: ...
    @abstractmethod
    def visualize(
        self, depth: Optional[int] = None, page_size: Optional[int] = None, page: int = 0
    ) -> str: ...

def mk_repo_file_criteria(repo_path: str) -> Callable[[Path], bool]: ...

class ListViewer(DirectoryViewer):
    def _get_items_to_show(
        self, depth: Optional[int] = None, page_size: Optional[int] = None, page: int = 0
    ) -> List[Path]:
        """
        Get items with depth to show on the page.

        depth: 1-based.
        page: 0-based.
        """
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

# Still abstract: it does not implement visualize.
class TreeViewer(DirectoryViewer, metaclass=ABCMeta): ...

__test__: dict[str, object]
