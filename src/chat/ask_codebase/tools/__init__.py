"""The repository tools: the native directory viewer, git's view of a tree, and the listing
engine (.listing) behind view-directory and view-directory-mcp.

The listing modules that moved into .listing keep their old names: importing one of
those gives the moved module itself (not a copy that re-exports it), so a caller that
patches a name in it patches what the engine uses.
"""

import sys

# old name here -> the module in .listing
_MOVED = {
    "listing_walk": "walk",
    "listing_filters": "filters",
    "listing_pages": "pages",
    "kept_listings": "kept",
    "directory_watch": "watch",
}


class _MovedModules:
    """Finds an old name of _MOVED: its module is the one in .listing."""

    @staticmethod
    def find_spec(fullname, path=None, target=None):
        package, _, name = fullname.rpartition(".")
        if package != __name__ or name not in _MOVED:
            return None
        from importlib.machinery import ModuleSpec

        return ModuleSpec(fullname, _MovedModules)

    @staticmethod
    def create_module(spec):
        import importlib

        moved = _MOVED[spec.name.rpartition(".")[2]]
        module = importlib.import_module(f"{__name__}.listing.{moved}")
        # the import sets __spec__ to the old name's: exec_module puts it back
        spec.loader_state = module.__spec__
        return module

    @staticmethod
    def exec_module(module):
        module.__spec__ = module.__spec__.loader_state


sys.meta_path.append(_MovedModules)
