"""The typed requests of a listing, made from the option table: FilterSpec (what a walk
lists: ROOT and the switches of the SELECT group) and PageSpec (which page of it to show:
the SHOW group). Both faces build them: the command line from its parsed switches, the
server from its tool's checked arguments; the engine reads nothing else.

Their fields are the rows' dests with the rows' defaults (a repeatable switch is a
tuple); a flag that stands for others (--all) is spelt out and has no field.
"""

import argparse
from typing import Any, Dict, Sequence, Tuple, Union

from chat.ask_codebase.tools.listing import options as table
from chat.ask_codebase.tools.listing.options import OPTIONS, SELECT, SHOW, WHERE, Option


class Spec:
    """A frozen record of named fields with defaults (dataclasses costs the command line
    the import of inspect)."""

    __slots__ = ()
    _fields: Tuple[str, ...] = ()
    _defaults: Dict[str, object] = {}

    def __init__(self, **values: object) -> None:
        for name in values:
            if name not in self._defaults:
                raise TypeError(f"{type(self).__name__} has no field {name!r}")
        for name in self._fields:
            object.__setattr__(self, name, values.get(name, self._defaults[name]))

    def __setattr__(self, name: str, value: object) -> None:
        raise AttributeError(f"{type(self).__name__} is frozen: {name} cannot be set")

    __delattr__ = __setattr__  # type: ignore[assignment]

    def _values(self) -> Tuple[object, ...]:
        return tuple(getattr(self, name) for name in self._fields)

    def __eq__(self, other: object) -> bool:
        return type(other) is type(self) and other._values() == self._values()  # type: ignore

    def __hash__(self) -> int:
        return hash(self._values())

    def __repr__(self) -> str:
        shown = ", ".join(f"{name}={getattr(self, name)!r}" for name in self._fields
                          if getattr(self, name) != self._defaults[name])
        return f"{type(self).__name__}({shown})"

    def asdict(self) -> Dict[str, object]:
        return {name: getattr(self, name) for name in self._fields}

    def replace(self, **changes: object) -> Any:
        return type(self)(**{**self.asdict(), **changes})

    @classmethod
    def of(cls, values: Union[argparse.Namespace, Dict[str, object], Any]) -> Any:
        """The request of a parsed Namespace (or a dict, or a request already): missing fields get
        their defaults, lists become tuples, --all is spelt out."""
        if isinstance(values, cls):
            return values
        given = dict(values) if isinstance(values, dict) else dict(vars(values))
        table.spell_out(given)
        made = {}
        for name in cls._fields:
            value = given.get(name)
            if value is not None:
                made[name] = tuple(value) if isinstance(value, list) else value
        return cls(**made)


def make_spec_class(name: str, groups: Tuple[str, ...], rows: Sequence[Option] = OPTIONS,
                    doc: str = "") -> type:
    """A Spec class with a field for each row of the groups (but those that stand for
    others, such as --all), its default the row's."""
    chosen = [row for row in rows if row.group in groups and not row.implies]
    fields = tuple(row.dest for row in chosen)
    return type(name, (Spec,), {"__slots__": fields, "_fields": fields,
                                "_defaults": {row.dest: row.default for row in chosen},
                                "__doc__": doc, "__module__": __name__})


FilterSpec = make_spec_class(
    "FilterSpec", (WHERE, SELECT),
    doc="What one walk lists: root (the directory's text) and the switches of what to list.")
PageSpec = make_spec_class(
    "PageSpec", (SHOW,), doc="Which page of a listing to show, and how: the switches of what "
    "to show.")


class Request(tuple):
    """One request: the listing (its filters) and the page of it; unpacks as the pair.
    (A plain tuple: typing.NamedTuple costs the command line's start.)"""

    __slots__ = ()

    def __new__(cls, filters: Any, page: Any) -> "Request":
        return tuple.__new__(cls, (filters, page))

    @property
    def filters(self) -> Any:  # FilterSpec
        return self[0]

    @property
    def page(self) -> Any:  # PageSpec
        return self[1]

    def __repr__(self) -> str:
        return f"Request({self[0]!r}, {self[1]!r})"

    @classmethod
    def of(cls, options: Union["Request", argparse.Namespace]) -> "Request":
        if isinstance(options, Request):
            return options
        return cls(FilterSpec.of(options), PageSpec.of(options))
